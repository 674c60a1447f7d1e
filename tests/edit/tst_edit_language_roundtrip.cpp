// The whole edit language as the viewer drives it: a typed command or an AI
// reply becomes operations, they are applied to the project and the trims,
// the summary is what the user reads, and the exchanges travel with the
// next request.

#include "recording/edit/EditApplier.h"
#include "recording/edit/EditCommandParser.h"
#include "recording/edit/EditContext.h"
#include "recording/edit/EditDescriptions.h"
#include "recording/edit/EditReplyReader.h"
#include "tests/edit/EditLanguageFixtures.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// The viewer's side of one editing session.
struct EditSession {
    SmartProject project = fullProject();
    // The cursor moves to the upper right by 10 s, the initial playhead, so a box placed around it
    // has to be fitted into the frame.
    QList<CursorSample> cursor{CursorSample{0.0, 960, 540, false}, CursorSample{10.0, 1800, 100, false}};
    double playhead = 10.0;
    double trimIn = 0.0;
    // Negative means that no end has been set; the first trim replaces it with a real time, as
    // typedCommands checks with 60.0.
    double trimOut = -1.0;
    std::vector<EditHistoryEntry> history;

    // Applies the ops the way the viewer does and returns the summary.
    QString apply(const QString &asked, const std::vector<EditOp> &ops)
    {
        // Only extending a zoom or setting its level needs a selected segment. It is looked up
        // before anything is applied, so the index refers to the list as the user saw it.
        int selected = -1;
        for (const EditOp &o : ops) {
            if (o.target == QLatin1String("zoom.extendMs") || o.target == QLatin1String("zoom.level"))
                selected = zoomSegmentIndexAt(project.zoom.segments, playhead);
        }
        std::vector<bool> flags;
        // One flag list passes through both calls, because edits and trims are applied separately
        // but described together.
        const int changed = applyEditOps(project, ops, selected, &flags);
        const int trimmed = applyTrimOps(project.duration, &trimIn, &trimOut, ops, &flags);
        // This has to follow the apply calls: the flags decide which ops are mentioned, and the
        // project supplies the actual end of a camera span.
        QString did = describeEditOps(ops, flags, project.duration, &project);
        // Ops that were refused or had no effect leave no text, so the user gets a count instead
        // of an empty line.
        if (did.isEmpty())
            did = QStringLiteral("Applied %1 change(s)").arg(changed + trimmed);
        history.push_back({asked, did});
        // Each call adds one exchange, so removing one is enough to keep the history at three.
        if (history.size() > 3)
            history.erase(history.begin());
        return did;
    }

    QString command(const QString &text)
    {
        return apply(text, parseEditCommand(text, playhead, cursor,
                                            QSize(project.geometry.videoW, project.geometry.videoH), project.duration));
    }

    // An AI reply; an unreadable one falls back to the offline parser.
    QString reply(const QString &asked, const QByteArray &answer)
    {
        // Readability is tracked apart from the ops, since a valid reply may hold none. Testing
        // for an empty list would send such replies to the offline parser.
        bool readable = false;
        std::vector<EditOp> ops = parseEditOpsReply(answer, &readable);
        if (!readable)
            ops = parseEditCommand(asked, playhead, cursor, QSize(project.geometry.videoW, project.geometry.videoH),
                                   project.duration);
        return apply(asked, ops);
    }
};

} // namespace

class TestEditLanguageRoundTrip : public QObject {
    Q_OBJECT

private slots:
    void typedCommands();
    void aiReplies();
    void historyTravelsWithTheNextRequest();
};

// One session runs through the whole test, so each step depends on the edits, trims and playhead
// left by those before it.
void TestEditLanguageRoundTrip::typedCommands()
{
    EditSession s;
    // The fixture's zooms are removed so that index 0 is the zoom made by the first command.
    s.project.zoom.segments.clear();

    QCOMPARE(s.command("zoom in on the sidebar from 0:05 to 0:08"), QString::fromUtf8("Zoomed 2× at 0:05–0:08"));
    QCOMPARE(s.project.zoom.segments.size(), 1);
    QCOMPARE(s.project.zoom.segments[0].startMs, 5000);
    QCOMPARE(s.project.zoom.segments[0].endMs, 8000);
    QCOMPARE(s.project.zoom.segments[0].cx, 0.14);
    QVERIFY(s.project.zoom.segments[0].edit);

    // Without a time in the command the span starts at the playhead, 10 s, and takes the 4 s
    // default for hiding.
    QCOMPARE(s.command("hide the camera"), QString::fromUtf8("Camera off 0:10–0:14"));
    QCOMPARE(s.project.camera.spans.last().start, 10000);
    QCOMPARE(s.project.camera.spans.last().end, 14000);

    QCOMPARE(s.command("trim the first 5 seconds"), QStringLiteral("Trimmed the start to 0:05"));
    QCOMPARE(s.trimIn, 5.0);
    // Trimming only the start also settles the end, from -1 to the 60 s length of the take. The
    // next command counts back from there: 60 - 10 = 50.
    QCOMPARE(s.trimOut, 60.0);
    QCOMPARE(s.command("cut the last 10 s"), QStringLiteral("Trimmed the end to 0:50"));
    QCOMPARE(s.trimOut, 50.0);

    QCOMPARE(s.command("add a title saying Hello world from 0:05"),
             QString::fromUtf8("Added banner \"Hello world\" 0:05–0:08"));
    QCOMPARE(s.project.captions.last().text, QStringLiteral("Hello world"));
    QCOMPARE(s.project.captions.last().tEnd, 8.0);

    QCOMPARE(s.command("make the cursor red and the background blue"),
             QString::fromUtf8("Cursor colour set to #C0392B \u00B7 Background style set to solid \u00B7 "
                               "Background colour set to #C0392B"));
    QCOMPARE(s.project.cursor.color, QStringLiteral("#C0392B"));
    QVERIFY(s.project.background.enabled);

    // "hide this": a blur in a box around the cursor at the playhead.
    QCOMPARE(s.command("hide this"), QString::fromUtf8("Blurred a region 0:10–0:13"));
    const BlurItem &b = s.project.blurs.last();
    // The box keeps its full width and is shifted left to stay in the frame: 0.7 + 0.3 = 1. The
    // top edge is held at 0 for the same reason.
    QCOMPARE(b.x, 0.7);
    QCOMPARE(b.y, 0.0);
    QCOMPARE(b.w, 0.3);
    QCOMPARE(b.strength, 0.8);

    // Zoom held longer: the segment under the playhead.
    s.playhead = 6.0;
    // At 6 s the playhead is inside the 5–8 s zoom, so that segment is selected and 8000 + 1500
    // gives 9500 ms. At the earlier 10 s it would have been missed.
    QCOMPARE(s.command("hold the zoom longer"), QStringLiteral("Extended the zoom by 1.5s"));
    QCOMPARE(s.project.zoom.segments[0].endMs, 9500);

    // A command that parses but changes nothing gets the count text.
    QCOMPARE(s.command("show the iphone"), QStringLiteral("Applied 0 change(s)"));
    QCOMPARE(s.command("remove the zoom"), QStringLiteral("Removed all zooms"));
    QVERIFY(s.project.zoom.segments.isEmpty());
    QCOMPARE(s.command("show the camera"), QStringLiteral("Camera shown again"));
    QVERIFY(s.project.camera.spans.isEmpty());
}

void TestEditLanguageRoundTrip::aiReplies()
{
    EditSession s;
    s.project.zoom.segments.clear();
    // The JSON is wrapped in chat text and a code fence, and the list sits under "edits"; a bare
    // array is read too, as the later replies show.
    const QByteArray answer = "Here is what I'll do:\n```json\n{\"edits\": [\n"
                              "  {\"target\": \"zoom.add\", \"atSec\": 5, \"endSec\": 8, \"value\": 2,\n"
                              "   \"rect\": {\"x\": 0.3, \"y\": 0.6, \"w\": 0, \"h\": 0}, \"spatial\": true},\n"
                              "  {\"target\": \"camera.span.add\", \"str\": \"hidden\", \"atSec\": 10, \"endSec\": 14},\n"
                              "  {\"target\": \"cursor.style\", \"str\": \"Sparkles\"}\n"
                              "]}\n```\nEnjoy!";
    QCOMPARE(s.reply("zoom at 5 and hide the camera at 10", answer),
             QString::fromUtf8("Zoomed 2× at 0:05–0:08 \u00B7 Camera off 0:10–0:14"));
    // A rect of zero size works as a point, so its x and y become the centre of the zoom.
    QCOMPARE(s.project.zoom.segments[0].cx, 0.3);
    QCOMPARE(s.project.zoom.segments[0].cy, 0.6);
    QCOMPARE(s.project.cursor.styleId, QStringLiteral("glow")); // refused style: untouched

    // Ops from outside with impossible numbers change nothing.
    QCOMPARE(s.reply("make it huge", R"([{"target":"cursor.size","value":1e308},{"target":"zoom.level","value":-5}])"),
             QString::fromUtf8("Cursor size set to 10×"));
    // The oversized value is stored as the limit, the same one the summary shows. The zoom.level
    // op adds no text; the only zoom ends at 8 s, before the playhead.
    QCOMPARE(s.project.cursor.size, kMaxCursorSize);

    // An unreadable answer: the typed command is parsed offline.
    QCOMPARE(s.reply("trim the first 2 seconds", "Sorry, I didn't get that."),
             QStringLiteral("Trimmed the start to 0:02"));
    QCOMPARE(s.trimIn, 2.0);
    // A readable answer that maps to nothing is not re-parsed.
    QCOMPARE(s.reply("trim the first 3 seconds", "[]"), QStringLiteral("Applied 0 change(s)"));
    // Parsing the typed text again would have moved the trim to 3 s, so the unchanged 2.0 shows
    // that the empty list was accepted as the answer.
    QCOMPARE(s.trimIn, 2.0);
}

void TestEditLanguageRoundTrip::historyTravelsWithTheNextRequest()
{
    EditSession s;
    // The first of four exchanges, there to be pushed out by the fourth; the checks below start at
    // "mute the mic".
    s.command("zoom in here");
    s.command("mute the mic");
    s.command("make the camera smaller");
    s.command("add a banner saying   Thanks   for watching   everyone, see you next time!");
    const QJsonObject context{{"videoW", 1920}, {"videoH", 1080}, {"duration", 60}, {"playheadSec", 10}};
    const QString text = editHistoryJson(context, s.history, 2000);
    QVERIFY(text.size() <= 2000);
    const QJsonArray recent = QJsonDocument::fromJson(text.toUtf8()).object().value("recent").toArray();
    QCOMPARE(recent.size(), 3);
    QCOMPARE(recent.at(0).toObject().value("asked").toString(), QStringLiteral("mute the mic"));
    QCOMPARE(recent.at(0).toObject().value("did").toString(), QStringLiteral("Muted the mic"));
    QCOMPARE(recent.at(1).toObject().value("did").toString(), QStringLiteral("Webcam resized"));
    // The session stores the typed text as it came. The repeated spaces are collapsed only when
    // the request is built.
    QCOMPARE(recent.at(2).toObject().value("asked").toString(),
             QStringLiteral("add a banner saying Thanks for watching everyone, see you next time!"));
    // The summary was cut earlier, by the 24-character banner limit: 23 characters, up to "eve",
    // plus the ellipsis.
    QCOMPARE(recent.at(2).toObject().value("did").toString(),
             QString::fromUtf8("Added banner \"Thanks for watching eve…\" 0:10–0:13"));
    // A tight budget keeps only what fits, newest last.
    const QString tight = editHistoryJson(context, s.history, 250);
    QVERIFY(tight.size() <= 250);
    const QJsonArray kept = QJsonDocument::fromJson(tight.toUtf8()).object().value("recent").toArray();
    // 250 characters are too few for three entries but enough for at least one, so the test does
    // not depend on the exact length of each.
    QVERIFY(kept.size() < 3 && !kept.isEmpty());
    QCOMPARE(kept.last().toObject().value("did").toString(), recent.at(2).toObject().value("did").toString());
}

VELMARINTH_TEST_MAIN_CORE(TestEditLanguageRoundTrip)
#include "tst_edit_language_roundtrip.moc"
