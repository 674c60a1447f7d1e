// The sessions library and snapshot texts of the controller: titles, source
// labels, times, stepping, badges, date labels and meta texts under a fixed
// time zone and day, which folders have content, and deleting sessions
// after one confirmation whose default is Cancel.

#include "app/controller/VelmarinthApp.h"
#include "foundation/SettingsStore.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace velmarinth;
using recording::RecapItem;
using recording::SessionInfo;

namespace {

// Sets just these five fields; the rest keep the defaults of RecapItem, and the time tests fill in
// sec or timestamp afterwards. A pin of -1 stands for "no number", as the row "pin without number"
// relies on.
RecapItem item(const QString &type, int pin = -1, const QString &title = {}, const QString &label = {},
               const QString &origin = {})
{
    RecapItem r;
    r.type = type;
    r.pinNumber = pin;
    r.title = title;
    r.label = label;
    r.origin = origin;
    return r;
}

// Replaces the file if it exists, so a test can write the same path twice. It returns void because
// a failing QVERIFY leaves the function with a plain return. The data is on disk when the call
// ends, since the QFile closes as it goes out of scope.
void writeJson(const QString &path, const QJsonObject &object)
{
    // QFile does not create missing folders, so the parent path has to exist before the open.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(object).toJson());
}

// Answers the next modal message box: checks it, then presses Return (the
// default button) or clicks the named button.
struct BoxAnswer {
    QString title;
    // Main text and informative text joined by "|", so that one comparison covers both.
    QString text;
    // Empty when the box has no default button set.
    QString defaultButton;
};

// Call this before the code that opens the box: a modal box blocks its caller in a nested event
// loop, and the timer fires inside that loop. The struct behind seen must outlive the answer,
// because the lambda keeps only the pointer.
void answerNextBox(BoxAnswer *seen, const QString &click)
{
    QTimer::singleShot(50, [seen, click] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // No message box is up yet, or another kind of modal widget is in front: arm the timer
        // again and look later.
        if (!box) {
            answerNextBox(seen, click);
            return;
        }
        // Everything is recorded before a button is pressed, as the press closes the box.
        seen->title = box->windowTitle();
        seen->text = box->text() + QLatin1Char('|') + box->informativeText();
        seen->defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        // With no name given, the key goes to the box itself, so the outcome depends on which
        // button is really the default and not just on what defaultButton() reports.
        if (click.isEmpty()) {
            QTest::keyClick(box, Qt::Key_Return);
            return;
        }
        for (QAbstractButton *button : box->buttons()) {
            // The whole text must match, including a mnemonic "&" if the button has one.
            if (button->text() == click)
                button->click();
        }
    });
}

} // namespace

// Except for the deletion test, the slots call static functions of the controller and need no
// instance. Each _data slot supplies the rows that the slot of the same name fetches by column
// name, so the column names and types must agree in both.
class TestControllerLibrary : public QObject {
    Q_OBJECT

private slots:
    void snapshotTitles_data()
    {
        QTest::addColumn<RecapItem>("recapItem");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("title");
        QTest::newRow("title wins") << item("pin", 3, "Login", "label") << 0 << "Login";
        QTest::newRow("label next") << item("pin", 3, {}, "Checkout") << 0 << "Checkout";
        // The number is used as it is, while the index counts from 0: index 5 is ignored here but
        // gives "Snapshot 6" in the next row.
        QTest::newRow("pin number") << item("pin", 3) << 5 << "Pin 3";
        QTest::newRow("pin without number") << item("pin", -1) << 5 << "Snapshot 6";
        // A pin number counts only for the type "pin"; the zoom falls back to index 0 + 1.
        QTest::newRow("zoom with number") << item("zoom", 3) << 0 << "Snapshot 1";
    }
    void snapshotTitles()
    {
        QFETCH(RecapItem, recapItem);
        QFETCH(int, index);
        QFETCH(QString, title);
        QCOMPARE(VelmarinthApp::snapshotTitle(recapItem, index), title);
    }

    void sourceLabelsAndBadges_data()
    {
        QTest::addColumn<RecapItem>("recapItem");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("badge");
        // In the first three rows the origin decides the label; the rows without an origin take it
        // from the type.
        QTest::newRow("manual pin") << item("pin", -1, {}, {}, "manual_pin") << "From the video" << "Pinned moment";
        QTest::newRow("click") << item("annotation", -1, {}, {}, "click") << "Auto · from a click" << "Annotation";
        QTest::newRow("scene") << item("annotation", -1, {}, {}, "scene_change") << "Scene change" << "Annotation";
        QTest::newRow("live pin") << item("pin", 4) << "Pin while recording" << "Pin 4";
        QTest::newRow("zoom") << item("zoom") << "Zoom while recording" << "Zoom";
        QTest::newRow("spotlight") << item("spotlight") << "Spotlight while recording" << "Spotlight";
        QTest::newRow("annotation") << item("annotation") << "Annotation while recording" << "Annotation";
        // An unknown type still gets a label and a badge instead of empty texts.
        QTest::newRow("other") << item("whatever") << "Snapshot" << "Annotation";
    }
    void sourceLabelsAndBadges()
    {
        QFETCH(RecapItem, recapItem);
        QFETCH(QString, label);
        QFETCH(QString, badge);
        QCOMPARE(VelmarinthApp::recapItemSourceLabel(recapItem), label);
        QCOMPARE(VelmarinthApp::recapBadgeText(recapItem), badge);
    }

    void snapshotTimes()
    {
        RecapItem timed = item("pin");
        // Rounded to the nearest second, not cut off: 75.6 becomes 76, which is 1:16.
        timed.sec = 75.6;
        QCOMPARE(VelmarinthApp::snapshotTimeText(timed), QString("1:16"));
        // Zero is a real position in the video, not a missing time.
        timed.sec = 0;
        QCOMPARE(VelmarinthApp::snapshotTimeText(timed), QString("0:00"));
        RecapItem stamped = item("pin");
        // With sec left at its default the timestamp is used, converted to local time: 14:03:07
        // UTC is 15:03:07 at UTC+1.
        stamped.timestamp = QDateTime(QDate(2024, 3, 3), QTime(14, 3, 7), Qt::UTC);
        QCOMPARE(VelmarinthApp::snapshotTimeText(stamped), QString("15:03:07")); // Berlin in winter
        QCOMPARE(VelmarinthApp::snapshotTimeText(item("pin")), QString());
    }

    void stepping_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("delta");
        QTest::addColumn<bool>("absolute");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("target");
        // With nothing shown, stepping starts from index 0, so next gives 0 + 1 = 1 and not the
        // first snapshot.
        QTest::newRow("none shown, next") << -1 << 1 << false << 3 << 1;
        // A target of -1 means there is nothing to do: first is index 0, which is already the
        // assumed position.
        QTest::newRow("none shown, first") << -1 << -1 << true << 3 << -1;
        QTest::newRow("first shown, previous") << 0 << -1 << false << 3 << -1;
        // When absolute is set, only the direction of delta matters: positive goes to count - 1 =
        // 4, negative to 0.
        QTest::newRow("last") << 1 << 1 << true << 5 << 4;
        // 4 + 1 is held at the last index 4, which equals the current one, hence -1.
        QTest::newRow("past the end") << 4 << 1 << false << 5 << -1;
        QTest::newRow("first from middle") << 3 << -1 << true << 5 << 0;
        QTest::newRow("no snapshots") << -1 << 1 << false << 0 << -1;
        // 2 + INT_MAX does not fit in an int; the result must still be the last index, 4.
        QTest::newRow("huge delta") << 2 << INT_MAX << false << 5 << 4;
    }
    void stepping()
    {
        QFETCH(int, current);
        QFETCH(int, delta);
        QFETCH(bool, absolute);
        QFETCH(int, count);
        QFETCH(int, target);
        QCOMPARE(VelmarinthApp::snapshotStepTarget(current, delta, absolute, count), target);
    }

    // The time zone is fixed to Europe/Berlin for the whole process.
    void dateLabelsAndMeta_data()
    {
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<int>("kind");
        QTest::addColumn<double>("duration");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("meta");
        const QDate today(2024, 3, 10);
        // 59.6 s rounds to 60 and carries into the minutes, giving 1:00.
        QTest::newRow("today") << QDateTime(today, QTime(9, 5)) << 0 << 59.6 << "Today, 09:05" << "1:00 · Today, 09:05";
        // A duration of zero drops out together with its separator.
        QTest::newRow("yesterday") << QDateTime(today.addDays(-1), QTime(23, 59)) << 0 << 0.0 << "Yesterday, 23:59"
                                   << "Yesterday, 23:59";
        // Both the zone and the minutes matter: 16:40 UTC is 17:40 local, and 3725 s is 62 * 60 +
        // 5, shown as 62:05 without an hours part.
        QTest::newRow("older, UTC") << QDateTime(QDate(2024, 3, 3), QTime(16, 40), Qt::UTC) << 0 << 3725.0
                                    << "3 Mar, 17:40" << "62:05 · 3 Mar, 17:40";
        // Kind 1 leaves the duration out even though 30 s is set.
        QTest::newRow("snapshot capture") << QDateTime(today, QTime(8, 0)) << 1 << 30.0 << "Today, 08:00"
                                          << "Today, 08:00";
        // An invalid start gives an empty date label, and the meta text keeps the duration alone,
        // 12.4 rounded down to 0:12.
        QTest::newRow("no time") << QDateTime() << 0 << 12.4 << "" << "0:12";
    }
    void dateLabelsAndMeta()
    {
        QFETCH(QDateTime, start);
        QFETCH(int, kind);
        QFETCH(double, duration);
        QFETCH(QString, date);
        QFETCH(QString, meta);
        // Must be the same day as in the data slot, or the "Today" and "Yesterday" rows no longer
        // fit.
        const QDate today(2024, 3, 10);
        QCOMPARE(VelmarinthApp::sessionDateLabel(start, today), date);
        SessionInfo info;
        info.startTime = start;
        info.kind = kind;
        info.duration = duration;
        QCOMPARE(VelmarinthApp::sessionMetaText(info, today), meta);
        QCOMPARE(VelmarinthApp::sessionKindLabel(info), kind == 1 ? QString("Snapshot capture") : QString("Screen recording"));
    }

    void sessionBadges()
    {
        QTemporaryDir dir;
        SessionInfo info;
        info.dir = dir.path();
        QCOMPARE(VelmarinthApp::sessionBadgeText(info), QString());
        info.keyframeCount = 3;
        QCOMPARE(VelmarinthApp::sessionBadgeText(info), QString("3 snapshots"));
        // The presence of the file is enough, even with an empty object in it, and it takes
        // precedence over the 3 snapshots still counted in info.
        writeJson(dir.path() + "/summary.json", {});
        QCOMPARE(VelmarinthApp::sessionBadgeText(info), QString("Recap ready"));
    }

    void sessionContent()
    {
        QTemporaryDir dir;
        const QString folder = dir.path() + "/take";
        // A session.json whose path and lists are all empty does not count as content.
        writeJson(folder + "/session.json", {{"mp4_path", ""}, {"recordings", QJsonArray {}}, {"keyframes", QJsonArray {}}});
        QVERIFY(!VelmarinthApp::sessionHasContent(folder));
        // One listed item is enough; a.jpg itself is never created.
        writeJson(folder + "/recap.json", {{"items", QJsonArray {QJsonObject {{"file", "a.jpg"}}}}});
        QVERIFY(VelmarinthApp::sessionHasContent(folder));
        QVERIFY(!VelmarinthApp::sessionHasContent(QString()));

        const QString broken = dir.path() + "/broken";
        QDir().mkpath(broken);
        QFile b(broken + "/session.json");
        QVERIFY(b.open(QIODevice::WriteOnly));
        b.write("{");
        b.close();
        QVERIFY(!VelmarinthApp::sessionHasContent(broken));
        // A session.json that cannot be parsed does not keep the recap from being read, and a
        // keyframes list counts as well as items.
        writeJson(broken + "/recap.json", {{"keyframes", QJsonArray {1}}});
        QVERIFY(VelmarinthApp::sessionHasContent(broken));

        const QString video = dir.path() + "/video";
        QDir().mkpath(video);
        QFile v(video + "/recording.mp4");
        QVERIFY(v.open(QIODevice::WriteOnly));
        // The open has created the file with zero bytes, and an empty recording is no content.
        QVERIFY(!VelmarinthApp::sessionHasContent(video));
        v.write("x");
        // Closing writes out the buffered byte, so the check below sees a file of size 1.
        v.close();
        QVERIFY(VelmarinthApp::sessionHasContent(video));
        // A non-empty mp4_path counts by itself; nothing here creates the file it names.
        writeJson(dir.path() + "/named/session.json", {{"mp4_path", "/somewhere/recording.mp4"}});
        QVERIFY(VelmarinthApp::sessionHasContent(dir.path() + "/named"));
    }

    // One confirmation for one or several sessions; Return cancels; only
    // folders of the sessions folder are deleted.
    void deleteAfterConfirmation()
    {
        QTemporaryDir dir;
        const QString root = dir.path() + "/sessions";
        for (const char *name : {"a", "b", "c", "d"})
            writeJson(root + "/" + name + "/session.json", {{"session_id", name}});
        // Shares its folder name with session "a" but lies outside the root, so a check by name
        // alone would delete it.
        writeJson(dir.path() + "/elsewhere/a/session.json", {{"session_id", "outside"}});
        // Saved before the controller is built, whose archive must then have this folder as its
        // root.
        QVERIFY(SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root}}));
        VelmarinthApp app;
        QVERIFY(app.liveRecap());
        QVERIFY(app.sessionArchive());
        QCOMPARE(app.sessionArchive()->root(), root);
        QSignalSpy deleted(app.sessionArchive(), &recording::SessionArchive::sessionDeleted);

        BoxAnswer seen;
        answerNextBox(&seen, QString());
        QVERIFY(!app.confirmDeleteSessions({root + "/a"}));
        QCOMPARE(seen.title, QString("Delete Session"));
        QCOMPARE(seen.text, QString("Are you sure you want to delete this session?|This cannot be undone."));
        QCOMPARE(seen.defaultButton, QString("Cancel"));
        QCOMPARE(deleted.size(), 0);
        QVERIFY(QFile::exists(root + "/a/session.json"));

        answerNextBox(&seen, QStringLiteral("Delete"));
        // The question counts the 3 paths asked for, while only the 2 inside the root are deleted,
        // and the call still returns true. The first path also shows that a trailing slash is
        // accepted.
        QVERIFY(app.confirmDeleteSessions({root + "/a/", root + "/b", dir.path() + "/elsewhere/a"}));
        QCOMPARE(seen.title, QString("Delete Sessions"));
        QCOMPARE(seen.text, QString("Are you sure you want to delete these 3 sessions?|This cannot be undone."));
        QCOMPARE(deleted.size(), 2);
        QVERIFY(!QFile::exists(root + "/a"));
        QVERIFY(!QFile::exists(root + "/b"));
        QVERIFY(QFile::exists(dir.path() + "/elsewhere/a/session.json"));
        QVERIFY(QFile::exists(root + "/c/session.json"));
        // An empty list is refused without a question; no answer is armed here, so a box would
        // leave the test waiting.
        QVERIFY(!app.confirmDeleteSessions({}));

        // A repaired poster refreshes the sessions list.
        QSignalSpy loaded(app.sessionArchive(), &recording::SessionArchive::sessionsLoaded);
        // Emitted by hand in place of a real repair; the reload it sets off may finish later, so
        // the next check keeps the event loop running while it waits.
        emit app.sessionArchive()->posterThumbnailReady(root + "/c");
        QTRY_COMPARE(loaded.size(), 1);
        // The signal's first argument is the number of sessions: c and d are left of the four.
        QCOMPARE(loaded.first().first().toInt(), 2);
    }
};

// The expected local times, such as 17:40 for 16:40 UTC, hold only with this zone in the
// environment.
VELMARINTH_TEST_MAIN_FIRST(TestControllerLibrary, QApplication, qputenv("TZ", "Europe/Berlin"))
#include "tst_controller_library.moc"
