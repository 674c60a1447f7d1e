// The inspector on a private desktop (Xvfb, openbox), played like the
// session viewer plays it (inspector_gallery): project_full.json loaded
// with the real reader, pills answered with the open object, every
// changed() saved with the real writer. Real clicks through xdotool; after
// each edit Python's json names the keys of project.json that changed.

#include "tests/gui/DesktopSession.h"
#include "tests/gui/GalleryProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include "recording/edit/EditReplyReader.h"
#include "recording/render/WallpaperImage.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

// Drives the inspector in a separate gallery process and checks it from outside, by the signal
// lines it prints and the project.json it leaves on disk. A typical step asks the gallery where a
// control lies, clicks there with xdotool, reads the expected signal lines and then compares the
// saved file. The signal lines of one step are read before the next step begins, so that a later
// check sees only its own. Both tests share one private desktop, but each copies the project into
// its own temporary session, so neither depends on the other's edits.
class Gallery : public GalleryProcess {
public:
    Gallery()
        : GalleryProcess(QStringLiteral("tests/stage/inspector_gallery"),
                         {isReplyWithoutParenthesis, {}, QStringLiteral("sticky")})
    {
    }
    QPoint at(const QString &command_) { return point(command_); }
};

// The dotted key paths whose values differ between two JSON files.
QStringList changedKeys(const QString &before, const QString &after)
{
    // The walk descends only where both sides are objects, so a changed array is reported once,
    // under its own path. A missing key reads as None and so equals an explicit null. With
    // background.style changed from "solid" to "image", the output is "background.style". Keys are
    // visited in sorted order, which fixes the order of the result.
    static const char *script = R"(
import json, sys
def walk(a, b, path, out):
    if isinstance(a, dict) and isinstance(b, dict):
        for k in sorted(set(a) | set(b)):
            walk(a.get(k), b.get(k), path + [k], out)
    elif a != b:
        out.append('.'.join(path))
a = json.load(open(sys.argv[1])); b = json.load(open(sys.argv[2]))
out = []
walk(a, b, [], out)
print(' '.join(out))
)";
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script), before, after});
    python.waitForFinished(30000);
    const QString text = QString::fromUtf8(python.readAllStandardOutput()).trimmed();
    // Splitting an empty string would give a list with one empty entry, so no output is turned
    // into an empty list here. A script that stops on unreadable JSON prints nothing to standard
    // output and ends up the same way.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char(' '));
}

} // namespace

// Qt Test runs initTestCase first, then the test slots in the order they are declared, and
// cleanupTestCase last, so the desktop is up for both tests.
class StageInspectorX11Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A failed check here makes Qt Test skip the test slots, and the message is the name of
        // the tool that was not found.
        for (const char *tool : {"Xvfb", "openbox", "xdotool", "python3"})
            QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
        QVERIFY2(m_desktop.start(QSize(1200, 1100)), qPrintable(m_desktop.error()));
    }
    void cleanupTestCase() { m_desktop.stop(); }

    // Each edit is compared with the snapshot taken after the edit before it, not with the
    // starting project. The edits therefore build on one another, and moving or removing one
    // changes the keys expected of those that follow.
    void editsChangeExactlyTheirKeys()
    {
        // The session holds the project being edited, the second folder holds a picture that
        // starts out outside the session, and the third collects the snapshots, which keeps them
        // out of the session folder.
        QTemporaryDir session;
        QTemporaryDir outside;
        QTemporaryDir saves;
        const QString projectFile = session.filePath(QStringLiteral("project.json"));
        QVERIFY(QFile::copy(TestEnv::sourceDir() + QStringLiteral("/tests/edit/data/project_full.json"), projectFile));
        // QFile::copy carries the permissions over, so a copy from a read-only source tree could
        // not be saved to without this.
        QFile::setPermissions(projectFile, QFile::ReadOwner | QFile::WriteOwner);
        // One flat colour in a lossless PNG lets a single pixel identify the picture later, after
        // it has been copied and loaded again.
        QImage picture(320, 200, QImage::Format_RGB32);
        picture.fill(QColor(QStringLiteral("#3366CC")));
        const QString holiday = outside.filePath(QStringLiteral("holiday.png"));
        QVERIFY(picture.save(holiday));

        Gallery g;
        QVERIFY2(g.start(m_desktop.display(), {session.path(), holiday}), g.errors().constData());
        // The gallery leaves a project.json in the saves folder, and this becomes the first
        // snapshot. Comparing with it rather than with the copied test data keeps keys that merely
        // saving would add or drop out of the first edit's result.
        QCOMPARE(g.command(QStringLiteral("baseline ") + saves.path()), QStringLiteral("ok"));
        QString previous = saves.filePath(QStringLiteral("step.json"));
        QVERIFY(QFile::rename(saves.filePath(QStringLiteral("project.json")), previous));
        QFile original(projectFile);
        QVERIFY(original.open(QIODevice::ReadOnly));
        // The raw bytes are kept, not the parsed JSON, so even a rewrite with the same values but
        // different formatting would show up after the pills are clicked.
        const QByteArray originalBytes = original.readAll();
        original.close();

        // Selecting alone writes nothing.
        const QList<QPair<QString, QString>> opens = {{"Screen video", "objectSelected(1,-1)"},
                                                      {"Camera", "objectSelected(3,-1)"},
                                                      {"Sound", "objectSelected(8,-1)"},
                                                      {"Annotate", "objectSelected(9,-1)"},
                                                      {"Background", "objectSelected(2,-1)"}};
        for (const auto &open : opens) {
            // Each answer moves the pills: look the next one up afterwards.
            const QPoint p = g.at(QStringLiteral("pill ") + open.first);
            qInfo() << "opening" << open.first << "at" << p;
            click(p);
            QCOMPARE(g.signalLines(1), QStringList{open.second});
        }
        QFile again(projectFile);
        QVERIFY(again.open(QIODevice::ReadOnly));
        QCOMPARE(again.readAll(), originalBytes);
        again.close();
        // The folder may come from the environment and need not exist yet.
        QVERIFY(QDir().mkpath(m_shots.path()));
        QCOMPARE(g.command(QStringLiteral("shot ") + m_shots.filePath(QStringLiteral("inspector_open.png"))),
                 QStringLiteral("ok"));

        int step = 0;
        // Clicks one control, expects exactly one changed(), and compares the file with the
        // previous snapshot. The key list must be complete and in alphabetical order, as
        // changedKeys returns it.
        auto edit = [&](const QString &command, const QStringList &keys) {
            const QPoint p = g.at(command);
            qInfo() << command << "at" << p;
            click(p);
            QCOMPARE(g.signalLines(1), QStringList{"changed()"});
            // The counter gives each snapshot a new name, because QFile::copy refuses to
            // overwrite. The first edit compares step.json with step1.json, the second step1.json
            // with step2.json.
            const QString now = saves.filePath(QStringLiteral("step%1.json").arg(++step));
            QVERIFY(QFile::copy(projectFile, now));
            QCOMPARE(changedKeys(previous, now), keys);
            previous = now;
        };
        // None changes only background.enabled and leaves the style as Solid stored it. That is
        // why Gradient, coming next, must report background.enabled again along with the style and
        // both colours.
        edit(QStringLiteral("where Background style: Solid"), {"background.image", "background.style"});
        edit(QStringLiteral("where Background style: None"), {"background.enabled"});
        edit(QStringLiteral("where Background style: Gradient"),
             {"background.color", "background.color2", "background.enabled", "background.style"});
        edit(QStringLiteral("where Gradient preset: Sunset"), {"background.color", "background.color2"});
        edit(QStringLiteral("where Background padding"), {"background.padding"});
        edit(QStringLiteral("where Background style: Image"), {"background.image", "background.style"});

        // The picture from outside now has a copy inside the session that
        // the painters read and the exports accept.
        QFile saved(projectFile);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QJsonObject root = QJsonDocument::fromJson(saved.readAll()).object();
        QString image = root.value("background").toObject().value("image").toString();
        // The stored path is compared with the resolved session path, since the temporary folder
        // may itself be reached through a symbolic link.
        QVERIFY2(image.startsWith(QFileInfo(session.path()).canonicalFilePath()), qPrintable(image));
        QVERIFY(recording::acceptReplyBackgroundImage(image, session.path(), {}));
        QCOMPARE(recording::loadWallpaper(image).pixelColor(5, 5), QColor(QStringLiteral("#3366CC")));

        click(g.at(QStringLiteral("pill Screen video")));
        QCOMPARE(g.signalLines(1), QStringList{"objectSelected(1,-1)"});
        edit(QStringLiteral("where Cursor colour: Green"), {"cursor.color"});
        edit(QStringLiteral("where Cursor style: Arrow"), {"cursor.styleId"});
        edit(QStringLiteral("where Highlight clicks"), {"cursor.clickFx"});

        // The sticky pill once the open pill scrolled past.
        click(g.at(QStringLiteral("pill Background")));
        QCOMPARE(g.signalLines(1), QStringList{"objectSelected(2,-1)"});
        QCOMPARE(g.command(QStringLiteral("scroll 140")), QStringLiteral("ok"));
        // The reply is polled, because the scroll command may be answered before the sticky pill
        // has caught up with the new position.
        QTRY_COMPARE_WITH_TIMEOUT(g.command(QStringLiteral("sticky")), QStringLiteral("sticky 1 Background"), 10000);
        QCOMPARE(g.command(QStringLiteral("shot ") + m_shots.filePath(QStringLiteral("inspector_sticky.png"))),
                 QStringLiteral("ok"));
        QCOMPARE(g.command(QStringLiteral("scroll 0")), QStringLiteral("ok"));
        QTRY_COMPARE_WITH_TIMEOUT(g.command(QStringLiteral("sticky")), QStringLiteral("sticky 0"), 10000);
    }

    // Runs one gallery through camera, sound, banner text, drawer and guide mode in turn, then
    // starts a second one on the same session to see what was kept.
    void secondHalfThroughTheDesktop()
    {
        QTemporaryDir session;
        const QString projectFile = session.filePath(QStringLiteral("project.json"));
        QVERIFY(QFile::copy(TestEnv::sourceDir() + QStringLiteral("/tests/edit/data/project_full.json"), projectFile));
        QFile::setPermissions(projectFile, QFile::ReadOwner | QFile::WriteOwner);
        // Reads the file afresh on each call, so a check sees the latest save. An unreadable file
        // gives an empty object, whose missing keys then fail the comparisons with expected text.
        auto saved = [&] {
            QFile f(projectFile);
            return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
        };

        Gallery g;
        QVERIFY2(g.start(m_desktop.display(), {session.path()}), g.errors().constData());

        // The camera grid from Top left: Left and Up change nothing, Right
        // stores Top centre and drops the hand-placed position.
        click(g.at(QStringLiteral("pill Camera")));
        QCOMPARE(g.signalLines(1), QStringList{"objectSelected(3,-1)"});
        click(g.at(QStringLiteral("where Camera position: Top left")));
        QCOMPARE(g.signalLines(1), QStringList{"changed()"});
        QCOMPARE(saved()["camera"].toObject()["layout"].toString(), QStringLiteral("tl"));
        // QJsonObject keeps its keys sorted, so equal content gives equal bytes, and the
        // comparison after the two keys ignores formatting.
        const QByteArray topLeft = saved().isEmpty() ? QByteArray() : QJsonDocument(saved()).toJson();
        for (const char *key : {"Left", "Up"}) {
            QVERIFY(xdotool({"key", key}));
            // The pause gives an unwanted changed() time to arrive before its absence is checked.
            QTest::qWait(300);
            QCOMPARE(g.signalLines(0), QStringList());
        }
        QCOMPARE(QJsonDocument(saved()).toJson(), topLeft);
        QVERIFY(xdotool({"key", "Right"}));
        QCOMPARE(g.signalLines(1), QStringList{"changed()"});
        const QJsonObject camera = saved()["camera"].toObject();
        QCOMPARE(camera["layout"].toString(), QStringLiteral("tc"));
        // cx and cy at -1: the writer leaves an unplaced camera's keys out.
        QCOMPARE(camera["cx"].toDouble(-1), -1.0);
        QCOMPARE(camera["cy"].toDouble(-1), -1.0);
        QCOMPARE(g.command(QStringLiteral("focus")), QStringLiteral("focus Camera position: Top centre"));

        // System noise reduction, switched on, is on again after a reopen.
        click(g.at(QStringLiteral("pill Sound")));
        QCOMPARE(g.signalLines(1), QStringList{"objectSelected(8,-1)"});
        // If the test data already has the switch on, it is turned off first, so that the click
        // below is a real change from off to on whatever the starting value.
        const bool wasOn = g.command(QStringLiteral("state System audio noise reduction")) == QLatin1String("state 1");
        if (wasOn) {
            click(g.at(QStringLiteral("where System audio noise reduction")));
            QCOMPARE(g.signalLines(1), QStringList{"changed()"});
            QCOMPARE(saved()["audio"].toObject()["system"].toObject()["denoise"], QJsonValue(false));
        }
        click(g.at(QStringLiteral("where System audio noise reduction")));
        QCOMPARE(g.signalLines(1), QStringList{"changed()"});
        QCOMPARE(saved()["audio"].toObject()["system"].toObject()["denoise"], QJsonValue(true));

        // Typed banner text survives selecting another banner at once.
        click(g.at(QStringLiteral("pill Text")));
        QCOMPARE(g.signalLines(1), QStringList{"objectSelected(7,-1)"});
        // The control is a toggle, so it is clicked only while the captions are off; a click with
        // them on would switch them off.
        if (!saved()["captionsEnabled"].toBool()) {
            click(g.at(QStringLiteral("where Text on")));
            QCOMPARE(g.signalLines(1), QStringList{"changed()"});
        }
        QCOMPARE(g.command(QStringLiteral("select 4 0")), QStringLiteral("ok"));
        click(g.at(QStringLiteral("where Banner text")));
        // Selecting everything first makes the typed words replace the old text, so the field must
        // end up as exactly "Quick words".
        QVERIFY(xdotool({"key", "ctrl+a"}));
        QVERIFY(xdotool({"type", "--delay", "20", "Quick words"}));
        // Every key has reached the field (a loaded desktop delivers them late).
        QTRY_COMPARE_WITH_TIMEOUT(g.command(QStringLiteral("text Banner text")), QStringLiteral("text Quick words"),
                                  20000);
        QCOMPARE(g.command(QStringLiteral("select 4 1")), QStringLiteral("ok"));
        // Selecting the other banner is what brings the pending text out: one save, then the
        // notice of the edit. The words must land in caption 0, the banner being left, and not in
        // caption 1.
        QCOMPARE(g.signalLines(2), QStringList({"changed()", "textContentEdited()"}));
        const QJsonArray captions = saved()["captions"].toArray();
        QCOMPARE(captions.at(0).toObject()["text"].toString(), QStringLiteral("Quick words"));
        QVERIFY(captions.at(1).toObject()["text"].toString() != QLatin1String("Quick words"));
        // A delayed save still waiting from the typing would show up as a second changed() within
        // this pause.
        QTest::qWait(400);
        QCOMPARE(g.signalLines(0), QStringList());

        // Space on the launcher slides the drawer in from the right; Esc
        // closes it and leaves the focus on the launcher.
        click(g.at(QStringLiteral("where Ask AI to edit — opens the Director")));
        QCOMPARE(g.signalLines(2), QStringList({"directorToggleRequested()", "directorOpenChanged(1)"}));
        QVERIFY(xdotool({"key", "Escape"}));
        QCOMPARE(g.signalLines(1), QStringList{"directorOpenChanged(0)"});
        // The Space pressed next goes to whatever has the focus, so the launcher must have it back
        // before the drawer can be opened by key.
        QCOMPARE(g.command(QStringLiteral("focus")), QStringLiteral("focus Ask AI to edit — opens the Director"));
        QVERIFY(xdotool({"key", "space"}));
        QStringList opened = g.signalLines(2);
        QCOMPARE(opened, QStringList({"directorToggleRequested()", "directorOpenChanged(1)"}));
        const QStringList mid = g.command(QStringLiteral("drawer")).split(QLatin1Char(' '));
        QCOMPARE(g.command(QStringLiteral("shot ") + m_shots.filePath(QStringLiteral("director_sliding.png"))),
                 QStringLiteral("ok"));
        qInfo() << "drawer right after opening" << mid;
        // Only the open flag is checked this early, since the rest of the reply depends on how far
        // the drawer has slid. The poll below waits for the resting state, "drawer 1 0 0".
        QCOMPARE(mid.value(1), QStringLiteral("1"));
        QTRY_COMPARE_WITH_TIMEOUT(g.command(QStringLiteral("drawer")), QStringLiteral("drawer 1 0 0"), 10000);
        QCOMPARE(g.command(QStringLiteral("shot ") + m_shots.filePath(QStringLiteral("director_open.png"))),
                 QStringLiteral("ok"));
        QVERIFY(xdotool({"key", "Escape"}));
        QCOMPARE(g.signalLines(1), QStringList{"directorOpenChanged(0)"});
        QCOMPARE(g.command(QStringLiteral("focus")), QStringLiteral("focus Ask AI to edit — opens the Director"));

        // Guide mode: the guide card in place of the pills; three keys in the
        // write-up save once. The save's 600 ms pause is checked offscreen;
        // here it is lengthened, so that keys a loaded desktop delivers far
        // apart still make one save, which the flush then brings.
        QCOMPARE(g.command(QStringLiteral("guide")), QStringLiteral("ok"));
        // 600000 ms is ten minutes, far beyond the 20 seconds allowed for the typed text to
        // arrive, so the pause cannot run out before the flush.
        QCOMPARE(g.command(QStringLiteral("writeuppause 600000")), QStringLiteral("ok"));
        QCOMPARE(g.command(QStringLiteral("where Camera on")), QStringLiteral("at -1 -1")); // no pills
        QCOMPARE(g.command(QStringLiteral("shot ") + m_shots.filePath(QStringLiteral("inspector_guide_mode.png"))),
                 QStringLiteral("ok"));
        click(g.at(QStringLiteral("where Write-up")));
        QVERIFY(xdotool({"type", "--delay", "40", "abc"}));
        QTRY_COMPARE_WITH_TIMEOUT(g.command(QStringLiteral("text Write-up")), QStringLiteral("text abc"), 20000);
        QCOMPARE(g.signalLines(0), QStringList());
        QCOMPARE(g.command(QStringLiteral("flush")), QStringLiteral("ok"));
        QCOMPARE(g.signalLines(1), QStringList{"guideWriteUpEdited(abc)"});
        // A second flush with nothing typed since must stay silent, which shows that the first one
        // cleared the pending edit.
        QCOMPARE(g.command(QStringLiteral("flush")), QStringLiteral("ok"));
        QCOMPARE(g.signalLines(0), QStringList());
        // The first gallery is stopped before the second starts, so the switch state read below
        // can only come from the saved session.
        g.stop();

        // The saved switch is on after a reopen.
        Gallery again;
        QVERIFY2(again.start(m_desktop.display(), {session.path()}), again.errors().constData());
        QCOMPARE(again.command(QStringLiteral("state System audio noise reduction")), QStringLiteral("state 1"));
    }

private:
    bool xdotool(const QStringList &args) { return m_desktop.x(QStringLiteral("xdotool"), args) == 0; }
    // A control that is not shown is answered with -1 -1, as the guide mode check expects, so a
    // negative x fails here instead of clicking somewhere else. The short wait lets the click take
    // effect before the next command.
    void click(QPoint p)
    {
        QVERIFY(p.x() >= 0);
        QVERIFY(xdotool({"mousemove", QString::number(p.x()), QString::number(p.y())}));
        QVERIFY(xdotool({"click", "1"}));
        QTest::qWait(150);
    }
    DesktopSession m_desktop;
    // Pictures of the run: VELMARINTH_GALLERY_DIR when set, else a private folder.
    QTemporaryDir m_own;
    // Members are initialised in the order they are declared, so m_own must stay above this line.
    // Its folder is removed along with the test object, so the pictures outlast the run only when
    // the variable names another folder.
    QDir m_shots = QDir(qEnvironmentVariable("VELMARINTH_GALLERY_DIR", m_own.path()));
};

VELMARINTH_TEST_MAIN(StageInspectorX11Test)
#include "tst_stage_inspector_x11.moc"
