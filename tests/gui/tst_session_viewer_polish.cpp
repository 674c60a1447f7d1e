// The session viewer's polish plan, session recap and analysis poll,
// offscreen, against the real AI service and the fake web service on
// loopback: the frames a polish request samples (snapshots, else frames
// rendered from an ffmpeg-made recording), the plan read into the drawer's
// checklist, the recap's picks checked by the colours of the pictures the
// service received, summary.json (read by Python), the poll on a stepped
// interval, and requests of one take that never reach the next.
#include "ai/AIService.h"
#include "auth/ApiClient.h"
#include "foundation/AppPaths.h"
#include "gui/SessionViewer.h"
#include "recording/archive/SessionRecap.h"
#include "stage/DirectorDrawer.h"
#include "stage/StageControlPanel.h"
#include "tests/support/FakeService.h"
#include "tests/support/TestEnv.h"
#include "tests/support/SessionKeyframes.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>

using namespace velmarinth;
using velmarinth::test::runProcess;

namespace {

// init() registers this pair with the fake service and logs in with the same constants, so both
// calls have to keep using them together.
const QString kEmail = QStringLiteral("ada@example.com");
const QString kPassword = QStringLiteral("correct horse battery");

// The picture of snapshot i: a solid colour the recap test can tell apart
// after JPEG encoding.
QColor shade(int i)
{
    // Hues advance by 37 degrees and wrap at 360. Within the first 25 indexes, neighbouring hues
    // can be as close as 10 degrees: shade(0) has hue 0 and shade(10) has 370 % 360 = 10. That
    // still differs by about 33 levels in green, well over the 14 levels shadeIndex() allows for
    // JPEG loss. Larger sets or a smaller step need this checked again.
    return QColor::fromHsv((i * 37) % 360, 220, 230);
}

// One snapshot for makeTake(). Its position in the list, not its time, chooses the file name
// kf_<i>.jpg and the colour.
struct Snap {
    // Seconds from the start of the take. makeTake() writes it to session.json as milliseconds.
    double sec;
    bool picture = true; // false: listed, but no file
};

// A take folder: with `recordSec` > 0 an ffmpeg test recording; one
// keyframe per snapshot; `startedAgoSec` >= 0 writes the take's start time.
bool makeTake(const QString &dir, double recordSec, const QList<Snap> &snaps, qint64 startedAgoSec = -1)
{
    // mkpath also creates the take folder itself and succeeds when it already exists, so calling
    // makeTake() again on a folder overwrites its files without emptying it first.
    if (!QDir().mkpath(dir + "/keyframes"))
        return false;
    if (recordSec > 0) {
        QByteArray output;
        // The clip is 160x120 while the snapshot pictures are 320x180, so the size of a sampled
        // frame shows which of the two it came from. The "file:" prefix keeps ffmpeg from reading
        // a colon in the path as a protocol name.
        const int rc = runProcess(AppPaths::ffmpegPath(),
                                  {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   QStringLiteral("testsrc2=s=160x120:r=10:d=%1").arg(recordSec), "-c:v", "libx264",
                                   "-preset", "ultrafast", "-pix_fmt", "yuv420p", "file:" + dir + "/recording.mp4"},
                                  &output, 120000);
        if (rc != 0) {
            // The ffmpeg output goes to the log because the caller sees nothing but a failed
            // QVERIFY on makeTake().
            qWarning() << output;
            return false;
        }
    }
    QJsonArray keyframes;
    for (int i = 0; i < snaps.size(); ++i) {
        // The path is relative to the take folder, and the same string serves as the file name and
        // as the frame_path entry in session.json.
        const QString rel = QStringLiteral("keyframes/kf_%1.jpg").arg(i);
        if (snaps[i].picture) {
            QImage picture(320, 180, QImage::Format_RGB32);
            picture.fill(shade(i));
            if (!picture.save(dir + "/" + rel, "JPEG", 95))
                return false;
        }
        // The entry is added even when no picture was written, which gives a listed snapshot with
        // a missing file.
        keyframes.append(QJsonObject {{"frame_path", rel}, {"source", "scene"}, {"timestamp_ms", snaps[i].sec * 1000}});
    }
    // A take without a recording gets duration 0 and no "source" key. Tests that copy a recording
    // in afterwards therefore still have duration 0 in session.json unless they rewrite it.
    QJsonObject session {{"duration", recordSec > 0 ? recordSec : 0.0}, {"keyframes", keyframes}};
    if (recordSec > 0)
        session.insert("source", "screen");
    // A negative value leaves start_time out altogether. Zero or more counts back from now in UTC,
    // so 3600 describes a take begun an hour ago.
    if (startedAgoSec >= 0)
        session.insert("start_time",
                       QDateTime::currentDateTimeUtc().addSecs(-startedAgoSec).toString(Qt::ISODateWithMs));
    QFile json(dir + "/session.json");
    return json.open(QIODevice::WriteOnly) && json.write(QJsonDocument(session).toJson()) > 0;
}

// Reads a JSON file with Python's parser, so that a file written through Qt is also checked by
// another implementation. extraCheck runs between parsing and printing. If it raises, Python exits
// with an error and the caller gets an empty object, which makes the caller's comparison of
// "summary" fail.
QJsonObject readJsonByPython(const QString &path, const QString &extraCheck = {})
{
    QByteArray out;
    // The parts are joined with semicolons on one line, so extraCheck has to be made of simple
    // statements. A block such as "if" or "for" would be a syntax error here, and "pass" fills the
    // slot when there is no check.
    const QString script =
        QStringLiteral("import json,sys,datetime; d=json.load(open(sys.argv[1])); %1; print(json.dumps(d))")
            .arg(extraCheck.isEmpty() ? QStringLiteral("pass") : extraCheck);
    const int rc = runProcess(QStringLiteral("python3"), {"-c", script, path}, &out, 60000);
    return rc == 0 ? QJsonDocument::fromJson(out).object() : QJsonObject();
}

QString drawerStatus(SessionViewer &viewer)
{
    // isHidden() is used instead of isVisible() because the viewer window is not shown in these
    // tests. A child of an unshown window is not visible, yet it counts as hidden only after it
    // was hidden explicitly.
    auto *label = viewer.inspector()->directorDrawer()->findChild<QLabel *>(QStringLiteral("directorStatus"));
    return label && !label->isHidden() ? label->text() : QString();
}

QString toastText(SessionViewer &viewer)
{
    QWidget *toast = viewer.toast();
    if (!toast)
        return {};
    // The message is taken from the first label found under the toast, so a label placed ahead of
    // it would change what the tests read.
    const QList<QLabel *> labels = toast->findChildren<QLabel *>();
    return labels.isEmpty() ? QString() : labels.first()->text();
}

// Reads the pending state from the button itself, separately from isPolishPending(), so the tests
// can check that the two agree. A button that is not found reads as not pending.
bool polishButtonPending(SessionViewer &viewer)
{
    auto *button = viewer.inspector()->directorDrawer()->findChild<QPushButton *>(QStringLiteral("directorPolish"));
    return button && !button->isEnabled();
}

QString describe(const std::vector<recording::EditOp> &ops)
{
    QStringList out;
    for (const recording::EditOp &op : ops)
        out << QStringLiteral("%1 %2 %3-%4 %5").arg(op.target, op.str).arg(op.atSec).arg(op.endSec).arg(op.pos);
    return out.join(QStringLiteral("; "));
}

QJsonObject lastBody(test::FakeService &fake, const QString &path)
{
    const QJsonArray requests = fake.requestsTo(path);
    if (requests.isEmpty())
        return {};
    // The fake service keeps each request body as text inside its own JSON record, so the body
    // needs a second parse. With several requests to the same path, the latest one counts.
    return QJsonDocument::fromJson(requests.last().toObject().value("body").toString().toUtf8()).object();
}

QColor centreColour(const QString &base64)
{
    // The pictures are one solid colour, so a single pixel away from the edges is enough. Data
    // that does not decode as JPEG gives an invalid colour whose channels are 0. Each shade has
    // one channel at 230, so shadeIndex() then returns -1.
    const QImage image = QImage::fromData(QByteArray::fromBase64(base64.toLatin1()), "JPEG");
    return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
}

// The index of the snapshot whose colour `c` is (JPEG keeps it close).
int shadeIndex(const QColor &c, int count)
{
    // `count` limits the search to the shades the take really has, and the first match is
    // returned. All three channels must be within 13 levels.
    for (int i = 0; i < count; ++i) {
        const QColor s = shade(i);
        if (std::abs(s.red() - c.red()) < 14 && std::abs(s.green() - c.green()) < 14
            && std::abs(s.blue() - c.blue()) < 14)
            return i;
    }
    // Having no match is reported as -1, so a foreign or broken picture shows up in a list of sent
    // indexes instead of vanishing from it.
    return -1;
}

// Serialises a plan the way the service would stream it: as the text of an answer, which the
// viewer has to parse again.
QString planJson(const QJsonObject &plan)
{
    return QString::fromUtf8(QJsonDocument(plan).toJson(QJsonDocument::Compact));
}

} // namespace

// Qt Test runs the private slots in the order they are declared. initTestCase() runs once, while
// init() and cleanup() run around each test and each data row. The client and service are
// therefore new for each row, but the take folders in m_root are shared. A test that depends on a
// shared folder having no summary.json has to remove it first.
class SessionViewerPolishTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void uniformTimes_data();
    void uniformTimes();
    void framesFromSnapshots();
    void uniformFramesFromTheRecording();
    void planSteps_data();
    void planSteps();
    void planKeepsAFixedNumberOfSteps();
    void recapPicks_data();
    void recapPicks();

    void polishPlanBecomesTheChecklist();
    void polishRefusals();
    void polishFailures_data();
    void polishFailures();
    void wholeSessionRecapSendsThePicks_data();
    void wholeSessionRecapSendsThePicks();
    void recapLeavesOutPicturesOutsideTheSession();
    void recapAnswersAndErrors();
    void otherRequestsAreNotTheViewers();
    void summaryFileRules();
    void analysisPollFollowsAFreshTake();
    void analysisPollWindowAndCap();
    void sessionSwitchCancelsWhatIsInFlight_data();
    void sessionSwitchCancelsWhatIsInFlight();

private:
    // Gives the path only and creates nothing. The folder name matters beyond the disk, since the
    // recap request carries it as session_id.
    QString take(const QString &name) const { return m_root.filePath(name); }
    // Sets what every AI endpoint streams next.
    void answer(const QString &text, int intervalMs = 0);
    // Returns a viewer that is connected to m_ai, for which init() must have run.
    std::unique_ptr<SessionViewer> makeViewer();

    // Holds the take folders and deletes them when the test object goes.
    QTemporaryDir m_root;
    test::FakeService m_fake;
    // The service receives this client as a raw pointer, so the client has to live longer than
    // m_ai.
    std::shared_ptr<Auth::ApiClient> m_api;
    std::unique_ptr<ai::AIService> m_ai;
};

void SessionViewerPolishTest::initTestCase()
{
    QVERIFY(m_root.isValid());
    QVERIFY(m_fake.start());
    // "two" has a recording and two snapshots, at 2 s and 6 s. With 15 s of length, a three-second
    // banner at either time fits without being cut.
    QVERIFY(makeTake(take("two"), 15, {{2}, {6}}));
    // "plain12" has a recording and no snapshots. The poll tests also copy its recording into
    // folders of their own.
    QVERIFY(makeTake(take("plain12"), 12, {}));
    // Nine and six snapshots are both more than the five pictures a recap sends, so these takes
    // show which ones are left out. Neither has a recording.
    QVERIFY(makeTake(take("nine"), 0, {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}}));
    QVERIFY(makeTake(take("six"), 0, {{1}, {2}, {3}, {4}, {5}, {6}}));
    QVERIFY(makeTake(take("empty"), 0, {}));
}

void SessionViewerPolishTest::init()
{
    // Scripted errors and recorded requests would otherwise carry over from the row before, and
    // checks such as "exactly one request" or "no request" would count the wrong test's traffic.
    m_fake.command("clear_script");
    m_fake.command("clear_requests");
    m_fake.addAccount(kEmail, kPassword, {{"tokens_remaining", 100}});
    // A default answer, so that a test which sets none does not receive the text of an earlier
    // one.
    answer(QStringLiteral("ok"));
    m_api = Auth::ApiClient::create(m_fake.baseUrl());
    // This is shorter than the 30 and 60 second waits in the tests, so a stalled transfer ends as
    // an error before the wait itself runs out.
    m_api->setTransferTimeout(20000);
    m_api->login(kEmail, kPassword);
    // The token is read right after login() and handed to the service below. Checking it here
    // makes a failed login stop at its cause rather than in a later wait.
    QVERIFY(!m_api->accessToken().isEmpty());
    m_ai = std::make_unique<ai::AIService>();
    m_ai->setBackendUrl(m_fake.baseUrl());
    m_ai->setApiClient(m_api.get());
    m_ai->setAccessToken(m_api->accessToken());
}

void SessionViewerPolishTest::cleanup()
{
    // The service goes first because it holds a raw pointer to the client.
    m_ai.reset();
    m_api.reset();
}

void SessionViewerPolishTest::answer(const QString &text, int intervalMs)
{
    // The text goes out as a single chunk. Tests that must catch the service while it is still
    // busy pass an interval of 300 to 1500 ms.
    m_fake.command("ai_answer", {{"chunks", QJsonArray {text}}, {"cost", 1}, {"interval_ms", intervalMs}});
}

std::unique_ptr<SessionViewer> SessionViewerPolishTest::makeViewer()
{
    auto viewer = std::make_unique<SessionViewer>();
    viewer->resize(1280, 800);
    // The returned panel is not needed here. Viewers in these tests make this call before they
    // load a session, and the drawer helpers read through the same panel.
    viewer->inspector();
    // The viewer gets a plain pointer to the service. Tests keep the viewer in a local variable,
    // so it is destroyed at the end of the test, before cleanup() deletes the service.
    viewer->setAiService(m_ai.get());
    return viewer;
}

// ---- sampling and reading, without a service -------------------------------------------

void SessionViewerPolishTest::uniformTimes_data()
{
    QTest::addColumn<double>("duration");
    QTest::addColumn<QList<double>>("times");
    // The times are the centres of equal slices: 12 s in two slices of 6 s gives 3 and 9.
    QTest::newRow("12 s: two frames") << 12.0 << QList<double> {3.0, 9.0};
    QTest::newRow("3 s: one frame") << 3.0 << QList<double> {1.5};
    // 600 s in eight slices of 75 s starts at 37.5 and then steps by 75, ending at 562.5.
    QTest::newRow("10 min: eight frames")
        << 600.0 << QList<double> {37.5, 112.5, 187.5, 262.5, 337.5, 412.5, 487.5, 562.5};
    // A length of zero and one that is not a number must both give an empty list, so that no frame
    // is requested at a meaningless time.
    QTest::newRow("no length") << 0.0 << QList<double> {};
    QTest::newRow("not a number") << qQNaN() << QList<double> {};
}

void SessionViewerPolishTest::uniformTimes()
{
    QFETCH(double, duration);
    QFETCH(QList<double>, times);
    QCOMPARE(SessionViewer::uniformPolishTimes(duration), times);
}

void SessionViewerPolishTest::framesFromSnapshots()
{
    // 25 snapshots, the second without its picture and the fourth a link
    // out of the session folder: the first 20 that load are sent, and each
    // keeps its own marker index.
    const QString dir = take("many");
    QList<Snap> snaps;
    // Index 1 is listed without a file. Index 3 gets its picture here and has it replaced by a
    // link below.
    for (int i = 0; i < 25; ++i)
        snaps.append({double(i), i != 1});
    QVERIFY(makeTake(dir, 0, snaps));
    // A separate temporary folder, so the link's target lies outside both the take and m_root.
    QTemporaryDir outside;
    QImage elsewhere(32, 32, QImage::Format_RGB32);
    elsewhere.fill(Qt::magenta);
    QVERIFY(elsewhere.save(outside.filePath("secret.jpg")));
    // The picture has to go first, because QFile::link() does not replace an existing file.
    QVERIFY(QFile::remove(dir + "/keyframes/kf_3.jpg"));
    QVERIFY(QFile::link(outside.filePath("secret.jpg"), dir + "/keyframes/kf_3.jpg"));

    SessionViewer::PolishSampling sampling;
    sampling.sessionDir = dir;
    // Index, time and title are given directly here instead of being read from session.json.
    // Snapshot i sits at i seconds, and the first one alone has a title.
    for (int i = 0; i < 25; ++i)
        sampling.snapshots.append({i, QStringLiteral("%1/keyframes/kf_%2.jpg").arg(dir).arg(i), i * 1000,
                                   i == 0 ? QStringLiteral("Welcome") : QString()});
    // A recording is given too: with snapshot frames it is not sampled.
    sampling.recordingPath = take("plain12") + "/recording.mp4";
    // The recording and its length are valid, so an empty or missing recording cannot be the
    // reason why no uniform frames appear.
    sampling.durationSec = 12;
    const QList<recording::PolishFrame> frames = SessionViewer::samplePolishFrames(sampling);
    QCOMPARE(int(frames.size()), 20);
    QStringList ids;
    for (const recording::PolishFrame &f : frames)
        ids << f.id;
    QCOMPARE(ids.first(4), (QStringList {"snapshot_0", "snapshot_2", "snapshot_4", "snapshot_5"}));
    // Indexes 1 and 3 drop out, so the twenty frames are 0, 2 and the eighteen from 4 to 21. The
    // ids keep the marker index and are not numbered again from zero.
    QCOMPARE(ids.last(), QStringLiteral("snapshot_21"));
    QCOMPARE(frames.at(0).ocrTitle, QStringLiteral("Welcome"));
    // The second frame is snapshot 2, so its time is 2 * 1000 ms. Renumbered frames would give
    // 1000 here.
    QCOMPARE(frames.at(1).timestampMs, qint64(2000));
    QVERIFY(frames.at(1).source.isEmpty());
    // The third frame must show the colour of snapshot 4, which proves that picture and id stay
    // paired after the skipped entries.
    QCOMPARE(shadeIndex(frames.at(2).image.pixelColor(100, 100), 25), 4);
}

void SessionViewerPolishTest::uniformFramesFromTheRecording()
{
    // A 12 s recording without snapshots: two frames at 3 s and 9 s, each a
    // real picture of the recording; a missing snapshot picture does not
    // count as a snapshot frame.
    SessionViewer::PolishSampling sampling;
    sampling.sessionDir = take("plain12");
    // The marker is listed but its file does not exist. If it counted as a frame, the result would
    // hold snapshot_0 or fewer uniform frames.
    sampling.snapshots.append({0, take("plain12") + "/keyframes/missing.jpg", 500, QString()});
    sampling.recordingPath = take("plain12") + "/recording.mp4";
    sampling.durationSec = 12;
    const QList<recording::PolishFrame> frames = SessionViewer::samplePolishFrames(sampling);
    QCOMPARE(int(frames.size()), 2);
    QCOMPARE(frames.at(0).id, QStringLiteral("uniform_0"));
    QCOMPARE(frames.at(0).timestampMs, qint64(3000));
    QCOMPARE(frames.at(1).id, QStringLiteral("uniform_1"));
    QCOMPARE(frames.at(1).timestampMs, qint64(9000));
    for (const recording::PolishFrame &f : frames) {
        // 160x120 is the size of the recording, so the frames were rendered from it and not
        // scaled.
        QCOMPARE(f.image.size(), QSize(160, 120));
        QVERIFY(f.source.isEmpty());
        QVERIFY(f.ocrTitle.isEmpty());
    }
    // No recording to render from and no snapshot: nothing.
    sampling.recordingPath.clear();
    // The length is still 12 s here, so it is the empty recording path that leaves the list empty.
    QVERIFY(SessionViewer::samplePolishFrames(sampling).isEmpty());
}

void SessionViewerPolishTest::planSteps_data()
{
    QTest::addColumn<QString>("plan");
    QTest::addColumn<double>("duration");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QList<bool>>("checked");
    // The number of steps that got a time, which polishStepsFromPlan() returns through its pointer
    // argument.
    QTest::addColumn<int>("timed");
    QTest::addColumn<QString>("ops"); // of the checked timed steps

    // A banner lasts three seconds, so a start of 2 gives the range 2-5.
    QTest::newRow("scenes with heading and start")
        << R"({"scenes":[{"heading":"Intro","start":2}]})" << 60.0 << QStringList {"Title banner “Intro” · 0:02"}
        << QList<bool> {true} << 1 << "text.add Intro 2-5 top";
    // 2 + 3 = 5 lies past the end of a 3.5 s recording, so the banner stops at 3.5.
    QTest::newRow("a banner ends with the recording")
        << R"({"scenes":[{"heading":"Intro","start":2}]})" << 3.5 << QStringList {"Title banner “Intro” · 0:02"}
        << QList<bool> {true} << 1 << "text.add Intro 2-3.5 top";
    // "zz_outline" is none of the keys that carry a timeline here. Its array is still listed, but
    // the steps have no time and stay unticked.
    QTest::newRow("the fallback array is read-only")
        << R"({"zz_outline":[{"title":"One"},{"title":"Two"}]})" << 60.0 << QStringList {"One", "Two"}
        << QList<bool> {false, false} << 0 << "";
    // In key order the candidates are a, aa, b and c. "a" is empty and "aa" holds strings, so "b"
    // is the first array with objects in it.
    QTest::newRow("fallback takes the first array of objects by key order")
        << R"({"b":[{"title":"B"}],"a":[],"c":[1,2],"aa":["x"]})" << 60.0 << QStringList {"B"} << QList<bool> {false}
        << 0 << "";
    // A negative millisecond value is passed over instead of being clamped to 0, so the 12 in
    // "time" decides and the banner runs from 12 to 15.
    QTest::newRow("negative start_ms falls back to seconds")
        << R"({"steps":[{"title":"Later","start_ms":-500,"time":12}]})" << 60.0
        << QStringList {"Title banner “Later” · 0:12"} << QList<bool> {true} << 1 << "text.add Later 12-15 top";
    QTest::newRow("negative start_ms without seconds stays untimed")
        << R"({"steps":[{"title":"Never","start_ms":-500}]})" << 60.0 << QStringList {"Never"} << QList<bool> {false}
        << 0 << "";
    // "chapters" wins over "scenes", and t_ms wins over start: 2500 ms gives 2.5, not 40. The
    // label rounds down to 0:02 while the operation keeps 2.5, and the title loses its outer
    // spaces.
    QTest::newRow("milliseconds first, keys in their order")
        << R"({"chapters":[{"name":"  Spaced  ","t_ms":2500,"start":40}],"scenes":[{"title":"ignored","start":1}]})"
        << 60.0 << QStringList {"Title banner “Spaced” · 0:02"} << QList<bool> {true} << 1
        << "text.add Spaced 2.5-5.5 top";
    // 7 is not an object and {"start":1} has no title, so both disappear. A start of 61 is past
    // the 60 s recording, so that step stays in the list without a time. The last one begins at 59
    // and is cut at 60 instead of reaching 62.
    QTest::newRow("untitled elements and non-objects are skipped, late times untimed")
        << R"({"items":[7,{"start":1},{"text":"Past the end","start":61},{"label":"Last","start":59}]})" << 60.0
        << QStringList {"Past the end", "Title banner “Last” · 0:59"} << QList<bool> {false, true} << 1
        << "text.add Last 59-60 top";
    QTest::newRow("no array at all") << R"({"title":"Just prose"})" << 60.0 << QStringList {} << QList<bool> {} << 0
                                     << "";
    // 59 letters and a character outside the BMP: the 60-unit cut of the
    // label and the 80-unit cut of the banner never split its pair.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    // The emoji takes two UTF-16 units, at positions 59 and 60. A label cut at 60 units would land
    // between them, so it shrinks to 59 letters. The banner cut at 80 units has room for 59 + 2 +
    // 19, so 19 of the 30 b's remain.
    const QString title59 = QString(59, QLatin1Char('a')) + emoji + QString(30, QLatin1Char('b'));
    QTest::newRow("cuts keep surrogate pairs whole")
        << planJson({{"scenes", QJsonArray {QJsonObject {{"title", title59}, {"start", 1}}}}}) << 60.0
        << QStringList {QStringLiteral("Title banner “%1” · 0:01").arg(QString(59, QLatin1Char('a')))}
        << QList<bool> {true} << 1
        << QStringLiteral("text.add %1 1-4 top").arg(QString(59, QLatin1Char('a')) + emoji + QString(19, QLatin1Char('b')));
}

void SessionViewerPolishTest::planSteps()
{
    QFETCH(QString, plan);
    QFETCH(double, duration);
    QFETCH(QStringList, labels);
    QFETCH(QList<bool>, checked);
    QFETCH(int, timed);
    QFETCH(QString, ops);

    // Starts at -1 so that the plans without timed steps prove the function really wrote 0.
    int timedCount = -1;
    const QList<recording::PolishStep> steps =
        SessionViewer::polishStepsFromPlan(QJsonDocument::fromJson(plan.toUtf8()).object(), duration, &timedCount);
    QStringList gotLabels;
    QList<bool> gotChecked;
    std::vector<recording::EditOp> gotOps;
    for (const recording::PolishStep &s : steps) {
        gotLabels << s.label;
        gotChecked << s.checked;
        QCOMPARE(s.kind, QStringLiteral("text"));
        // Timed and ticked steps are collected here, the same selection the "ops" column
        // describes.
        if (s.timed && s.checked)
            gotOps.push_back(s.op);
        // A step without a time must not carry an operation that could be applied by mistake.
        if (!s.timed)
            QVERIFY(s.op.target.isEmpty());
        // A lone surrogate at either end would mean a split pair.
        QVERIFY(!s.label.isEmpty() && !s.label.back().isHighSurrogate());
        QVERIFY(s.op.str.isEmpty() || !s.op.str.back().isHighSurrogate());
    }
    QCOMPARE(gotLabels, labels);
    QCOMPARE(gotChecked, checked);
    QCOMPARE(timedCount, timed);
    QCOMPARE(describe(gotOps), ops);
}

void SessionViewerPolishTest::planKeepsAFixedNumberOfSteps()
{
    QJsonArray scenes;
    // Starts run from 0 to 49.9 s in a 3600 s recording, so each scene could be timed and nothing
    // but the step limit shortens the list. The 500 has to stay above kMaxPolishSteps.
    for (int i = 0; i < 500; ++i)
        scenes.append(QJsonObject {{"title", QStringLiteral("Scene %1").arg(i)}, {"start", i * 0.1}});
    int timed = 0;
    const QList<recording::PolishStep> steps =
        SessionViewer::polishStepsFromPlan({{"scenes", scenes}}, 3600, &timed);
    QCOMPARE(int(steps.size()), int(SessionViewer::kMaxPolishSteps));
    QCOMPARE(timed, int(SessionViewer::kMaxPolishSteps));
    // The last step kept has index kMaxPolishSteps - 1, which shows that the limit keeps the
    // beginning of the plan.
    QCOMPARE(steps.last().op.str, QStringLiteral("Scene %1").arg(SessionViewer::kMaxPolishSteps - 1));
}

void SessionViewerPolishTest::recapPicks_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<int>>("picks");
    // Five picks are spread from first to last, at i * (count - 1) / 4 for i from 0 to 4: with
    // nine that is 0, 2, 4, 6, 8.
    QTest::newRow("9") << 9 << QList<int> {0, 2, 4, 6, 8};
    // The steps of 1.25 give 0, 1.25, 2.5, 3.75 and 5. They are rounded down to 0, 1, 2, 3, 5, so
    // index 4 is the one left out; rounding to nearest would give a different set.
    QTest::newRow("6") << 6 << QList<int> {0, 1, 2, 3, 5};
    QTest::newRow("5: all") << 5 << QList<int> {0, 1, 2, 3, 4};
    QTest::newRow("1") << 1 << QList<int> {0};
    QTest::newRow("0") << 0 << QList<int> {};
    // 999 / 4 = 249.75, so the picks are 0, 249, 499 (from 499.5), 749 (from 749.25) and 999. The
    // last snapshot stays included.
    QTest::newRow("1000") << 1000 << QList<int> {0, 249, 499, 749, 999};
}

void SessionViewerPolishTest::recapPicks()
{
    QFETCH(int, count);
    QFETCH(QList<int>, picks);
    QCOMPARE(SessionViewer::recapPicks(count), picks);
}

// ---- against the service -----------------------------------------------------------------

void SessionViewerPolishTest::polishPlanBecomesTheChecklist()
{
    auto viewer = makeViewer();
    viewer->loadSession(take("two"));
    viewer->setClipTitle(QStringLiteral("Setting up the printer"));
    // One scene is timed in seconds, one in milliseconds and one has nothing but a narration. The
    // third still becomes a step, without a time, which is why the note further down counts 2 of
    // 3.
    answer(planJson({{"scenes", QJsonArray {QJsonObject {{"heading", "Intro"}, {"start", 2}},
                                            QJsonObject {{"heading", "Setup"}, {"start_ms", 6000}},
                                            QJsonObject {{"narration", "And that is all."}}}}}));
    QSignalSpy telemetry(viewer.get(), &SessionViewer::telemetryEvent);
    stage::DirectorDrawer *drawer = viewer->inspector()->directorDrawer();
    // The signal is sent from the drawer, so the test also covers the connection between drawer
    // and viewer and not just the request itself.
    emit drawer->polishRequested();
    // Pending must already be true when the signal returns, since that is what makes the second
    // press below harmless.
    QVERIFY(viewer->isPolishPending());
    QVERIFY(polishButtonPending(*viewer));
    // A second press while one is pending sends nothing more.
    emit drawer->polishRequested();
    QTRY_VERIFY_WITH_TIMEOUT(!viewer->isPolishPending(), 60000);
    // Counted after the first request has ended, so a second one sent by the repeated press would
    // be in the list.
    QCOMPARE(int(m_fake.requestsTo("/api/v1/ai/polish-script").size()), 1);

    const QJsonObject body = lastBody(m_fake, "/api/v1/ai/polish-script");
    QCOMPARE(body.value("format").toString(), QStringLiteral("tutorial"));
    QCOMPARE(body.value("audience").toString(), QStringLiteral("general"));
    const QJsonArray frames = body.value("sampled_frames").toArray();
    QCOMPARE(int(frames.size()), 2);
    QCOMPARE(frames.at(0).toObject().value("id").toString(), QStringLiteral("snapshot_0"));
    // Snapshot times of 2 s and 6 s arrive as 2000 and 6000 ms.
    QCOMPARE(frames.at(0).toObject().value("timestamp_ms").toInteger(), qint64(2000));
    QCOMPARE(frames.at(1).toObject().value("timestamp_ms").toInteger(), qint64(6000));
    QCOMPARE(body.value("session_title").toString(), QStringLiteral("Setting up the printer"));
    // Compared with the viewer's own duration rather than a fixed 15000, because an encoded clip
    // need not be exactly 15 s long.
    QCOMPARE(body.value("recording_duration_ms").toInteger(), qint64(std::llround(viewer->duration() * 1000)));
    // Decodes the second picture as the service received it and finds the colour of snapshot 1, so
    // picture and timestamp belong together.
    QCOMPARE(shadeIndex(centreColour(frames.at(1).toObject().value("image_base64").toString()), 2), 1);

    // Intro runs from 2 to 5. Setup's 6000 ms become 6 to 9. The step without a time contributes
    // no operation.
    QCOMPARE(describe(drawer->checkedPlanOps()), QStringLiteral("text.add Intro 2-5 top; text.add Setup 6-9 top"));
    QCOMPARE(drawerStatus(*viewer), QStringLiteral("Polish plan ready — nothing applied yet."));
    auto *note = drawer->findChild<QLabel *>(QStringLiteral("directorPlanNote"));
    QVERIFY(note);
    QCOMPARE(note->text(), QStringLiteral("2 of 3 steps map to timeline edits (chapter titles become banners). Apply "
                                          "is manual — no further tokens, undoable."));
    QVERIFY(!polishButtonPending(*viewer));
    bool used = false;
    // Other events may be recorded too, so the loop looks for one match anywhere in the list.
    // as_const keeps the range loop from detaching the spy's list.
    for (const QList<QVariant> &call : std::as_const(telemetry))
        used |= call.at(0).toString() == "ai_action_used"
                && call.at(1).toMap().value("action").toString() == QStringLiteral("polish_script");
    QVERIFY(used);
}

void SessionViewerPolishTest::polishRefusals()
{
    // No service, a service without a backend, a busy service and a take
    // with nothing to sample: each says why and sends nothing.
    SessionViewer bare;
    bare.inspector();
    bare.loadSession(take("two"));
    bare.requestPolish();
    QCOMPARE(drawerStatus(bare), QStringLiteral("AI is not available right now"));

    ai::AIService unconfigured;
    bare.setAiService(&unconfigured);
    bare.requestPolish();
    // The expected text is built from the service's own reason, so the test checks that the reason
    // is passed on and does not fix its wording.
    QCOMPARE(drawerStatus(bare), QStringLiteral("AI unavailable: %1").arg(unconfigured.notReadyReason()));
    QVERIFY(!bare.isPolishPending());

    auto viewer = makeViewer();
    viewer->loadSession(take("two"));
    // The delay keeps the service busy long enough for the refusal to be seen.
    answer(QStringLiteral("slow"), 400);
    QImage frame(32, 32, QImage::Format_RGB32);
    frame.fill(Qt::gray);
    // This question is sent straight to the service, so the viewer has nothing pending of its own
    // and must refuse because of someone else's request.
    m_ai->ask(QStringLiteral("What is this?"), frame);
    QVERIFY(m_ai->isBusy());
    viewer->requestPolish();
    QCOMPARE(drawerStatus(*viewer), QStringLiteral("Still working on the last command…"));
    QVERIFY(!viewer->isPolishPending());
    // The busy state has to end first, or the empty take below would be refused for the wrong
    // reason.
    QTRY_VERIFY_WITH_TIMEOUT(!m_ai->isBusy(), 30000);

    viewer->loadSession(take("empty"));
    viewer->requestPolish();
    QCOMPARE(drawerStatus(*viewer), QStringLiteral("Polish needs at least one frame — capture a snapshot first."));
    // init() cleared the request list, so this one check covers all the refusals above.
    QVERIFY(m_fake.requestsTo("/api/v1/ai/polish-script").isEmpty());
}

void SessionViewerPolishTest::polishFailures_data()
{
    // A rule that is not empty scripts an HTTP failure. An empty one lets the service stream
    // answerText instead.
    QTest::addColumn<QJsonObject>("rule");
    QTest::addColumn<QString>("answerText");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("note");
    // An empty status marks the row that is checked for the service's own message rather than a
    // fixed text.
    QTest::newRow("service error") << QJsonObject {{"status", 503}, {"body", QJsonObject {{"detail", "Busy upstream"}}}}
                                   << QString() << QString() << QString();
    QTest::newRow("answer not JSON") << QJsonObject {} << "Here is a plan: first, intro." << "Polish returned nothing usable."
                                     << "The plan came back empty — nothing to apply.";
    // An element without a title yields no step, so valid JSON can end the same way as an answer
    // that is not JSON.
    QTest::newRow("no titled step") << QJsonObject {} << R"({"scenes":[{"start":1}]})"
                                    << "Polish returned nothing usable." << "The plan came back empty — nothing to apply.";
    // A title without a time makes a plan that can be read but not applied, so the status reports
    // success while the note explains the limit.
    QTest::newRow("no timings") << QJsonObject {} << R"({"steps":[{"title":"Say hello"}]})"
                                << "Polish plan ready — nothing applied yet."
                                << "This plan is a narrative script with no timings, so it can't be applied to the "
                                   "timeline yet — read-only.";
}

void SessionViewerPolishTest::polishFailures()
{
    QFETCH(QJsonObject, rule);
    QFETCH(QString, answerText);
    QFETCH(QString, status);
    QFETCH(QString, note);
    auto viewer = makeViewer();
    viewer->loadSession(take("two"));
    if (!rule.isEmpty()) {
        rule.insert("method", "POST");
        rule.insert("path", "/api/v1/ai/polish-script");
        m_fake.script(rule);
    } else {
        answer(answerText);
    }
    viewer->requestPolish();
    QTRY_VERIFY_WITH_TIMEOUT(!viewer->isPolishPending(), 60000);
    // The button has to be usable again after a failure, or the user could not retry.
    QVERIFY(!polishButtonPending(*viewer));
    stage::DirectorDrawer *drawer = viewer->inspector()->directorDrawer();
    // Holds for all the rows: neither a failed request nor a plan without times may leave
    // operations to apply.
    QVERIFY(drawer->checkedPlanOps().empty());
    if (status.isEmpty()) {
        // The service's own text, as it is.
        QVERIFY2(drawerStatus(*viewer).contains("Busy upstream"), qPrintable(drawerStatus(*viewer)));
        return;
    }
    QCOMPARE(drawerStatus(*viewer), status);
    QCOMPARE(drawer->findChild<QLabel *>(QStringLiteral("directorPlanNote"))->text(), note);
}

void SessionViewerPolishTest::wholeSessionRecapSendsThePicks_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<int>>("picks");
    QTest::newRow("nine snapshots") << "nine" << 9 << QList<int> {0, 2, 4, 6, 8};
    QTest::newRow("six snapshots") << "six" << 6 << QList<int> {0, 1, 2, 3, 5};
}

void SessionViewerPolishTest::wholeSessionRecapSendsThePicks()
{
    QFETCH(QString, folder);
    QFETCH(int, count);
    QFETCH(QList<int>, picks);
    // A recap saved by an earlier test would be loaded with the take, and the text would not be
    // empty at the start.
    QFile::remove(take(folder) + "/summary.json");
    auto viewer = makeViewer();
    viewer->loadSession(take(folder));
    QCOMPARE(int(viewer->markers().size()), count);
    QSignalSpy changed(viewer.get(), &SessionViewer::recapTextChanged);
    // The outer spaces must be trimmed and the tags kept as they are, which the checks on the text
    // and the card below depend on.
    answer(QStringLiteral("  The <b>whole</b> session, in one paragraph.  "));
    viewer->generateSessionRecap();
    QVERIFY(viewer->isRecapBusy());
    // Starting the request must not announce a text; the signal belongs to the answer.
    QVERIFY(changed.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!viewer->isRecapBusy(), 60000);

    const QJsonObject body = lastBody(m_fake, "/api/v1/ai/analyse");
    QCOMPARE(body.value("action").toString(), QStringLiteral("session_summary"));
    QCOMPARE(body.value("session_id").toString(), folder);
    QList<int> sent;
    // Maps each received picture back to its snapshot by colour. Order counts, and an unknown
    // picture would appear as -1.
    for (const QJsonValue &image : body.value("images").toArray())
        sent << shadeIndex(centreColour(image.toString()), count);
    QCOMPARE(sent, picks);

    const QString text = QStringLiteral("The <b>whole</b> session, in one paragraph.");
    QCOMPARE(viewer->recapText(), text);
    QCOMPARE(viewer->guideIntroText(), text);
    QCOMPARE(int(changed.size()), 1);
    QCOMPARE(changed.first().first().toString(), text);
    // The card quotes it as plain text.
    auto *label = viewer->recapCard()->findChild<QLabel *>(QStringLiteral("stageRecapText"));
    QVERIFY(label);
    // With rich text the <b> in the answer would turn into formatting instead of being shown.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->text(), QStringLiteral("“%1”").arg(text));
    // fromisoformat() raises on a malformed time, which empties the result and fails the next
    // comparison.
    const QJsonObject summary = readJsonByPython(
        take(folder) + "/summary.json", QStringLiteral("datetime.datetime.fromisoformat(d['generated_at'])"));
    QCOMPARE(summary.value("summary").toString(), text);
    QVERIFY(!summary.value("generated_at").toString().isEmpty());
    // Opened again, the take shows its recap.
    viewer->loadSession(take("two"));
    QVERIFY(viewer->recapText().isEmpty());
    viewer->loadSession(take(folder));
    QCOMPARE(viewer->recapText(), text);
}

void SessionViewerPolishTest::recapLeavesOutPicturesOutsideTheSession()
{
    // Six snapshots whose second picture becomes a link out of the session
    // folder after the take opened: the picks 0, 1, 2, 3, 5 send four
    // pictures, never the outside one.
    const QString dir = take("sixlink");
    // This test has a folder of its own because it replaces a picture, which would spoil the
    // shared "six" take.
    QVERIFY(makeTake(dir, 0, {{1}, {2}, {3}, {4}, {5}, {6}}));
    auto viewer = makeViewer();
    viewer->loadSession(dir);
    QCOMPARE(int(viewer->markers().size()), 6);
    QTemporaryDir outside;
    QImage secret(320, 180, QImage::Format_RGB32);
    // The outside picture has the colour of the snapshot it replaces. If it were sent, index 1
    // would appear in the list below.
    secret.fill(shade(1));
    QVERIFY(secret.save(outside.filePath("secret.jpg")));
    // Swapped after loading, so a check made only when the take is opened would not be enough; the
    // path has to be checked when the pictures are collected.
    QVERIFY(QFile::remove(dir + "/keyframes/kf_1.jpg"));
    QVERIFY(QFile::link(outside.filePath("secret.jpg"), dir + "/keyframes/kf_1.jpg"));
    answer(QStringLiteral("Four pictures."));
    viewer->generateSessionRecap();
    QTRY_COMPARE_WITH_TIMEOUT(viewer->recapText(), QStringLiteral("Four pictures."), 60000);
    const QJsonObject body = lastBody(m_fake, "/api/v1/ai/analyse");
    QList<int> sent;
    for (const QJsonValue &image : body.value("images").toArray())
        sent << shadeIndex(centreColour(image.toString()), 6);
    // Index 1 is dropped and not replaced by the unused snapshot 4.
    QCOMPARE(sent, (QList<int> {0, 2, 3, 5}));
}

void SessionViewerPolishTest::recapAnswersAndErrors()
{
    QFile::remove(take("six") + "/summary.json");
    auto viewer = makeViewer();
    viewer->loadSession(take("six"));
    // Set before the spy exists, so the counts below start at zero with a known text in place.
    viewer->setRecapText(QStringLiteral("Earlier recap."));

    // An empty answer keeps the earlier text, and whoever waits for the
    // recap hears that text.
    QSignalSpy heardText(viewer.get(), &SessionViewer::recapTextChanged);
    // An answer of nothing but spaces is empty after trimming.
    answer(QStringLiteral("   "));
    viewer->generateSessionRecap();
    QTRY_VERIFY_WITH_TIMEOUT(!viewer->isRecapBusy(), 60000);
    QCOMPARE(viewer->recapText(), QStringLiteral("Earlier recap."));
    QCOMPARE(toastText(*viewer), QStringLiteral("The recap came back empty — please try again"));
    // The signal comes although the text did not change, since someone waiting for this recap
    // would otherwise wait forever.
    QCOMPARE(int(heardText.size()), 1);
    QCOMPARE(heardText.first().first().toString(), QStringLiteral("Earlier recap."));

    m_fake.script({{"method", "POST"}, {"path", "/api/v1/ai/analyse"}, {"status", 500},
                   {"body", QJsonObject {{"detail", "Recap backend down"}}}});
    viewer->generateSessionRecap();
    QTRY_VERIFY_WITH_TIMEOUT(!viewer->isRecapBusy(), 60000);
    QVERIFY2(toastText(*viewer).contains("Recap backend down"), qPrintable(toastText(*viewer)));
    QCOMPARE(viewer->recapText(), QStringLiteral("Earlier recap."));
    // The failed request also announced the current text, so the count moves from one to two.
    QCOMPARE(int(heardText.size()), 2);

    // Per-snapshot scope hands the selected picture to the controller.
    m_fake.command("clear_script");
    QSignalSpy perSnapshot(viewer.get(), &SessionViewer::snapshotAiRequested);
    viewer->setRecapWholeSession(false);
    viewer->onGenerateRecap();
    // With nothing selected the viewer asks for a snapshot, and the spy count of one further down
    // shows that no request went to the controller for this press.
    QCOMPARE(toastText(*viewer), QStringLiteral("Open a snapshot below first"));
    viewer->setSelectedSnapshot(2);
    viewer->onGenerateRecap();
    QCOMPARE(int(perSnapshot.size()), 1);
    QCOMPARE(perSnapshot.first().first().toString(), viewer->snapshotPathAt(2));

    // The drawer's shortcut: whole session with more than one snapshot.
    answer(QStringLiteral("Shortcut recap."));
    emit viewer->inspector()->directorDrawer()->recapShortcutRequested(false);
    // The scope was set to single snapshots above, so the shortcut itself has switched it back to
    // the whole session.
    QVERIFY(viewer->recapWholeSession());
    QTRY_COMPARE_WITH_TIMEOUT(viewer->recapText(), QStringLiteral("Shortcut recap."), 60000);

    // Without a service the caller still hears the current text at once.
    SessionViewer bare;
    bare.inspector();
    bare.loadSession(take("six"));
    QSignalSpy heard(&bare, &SessionViewer::recapTextChanged);
    bare.generateSessionRecap();
    QCOMPARE(int(heard.size()), 1);
    // The bare viewer has no service, so this text can only come from the summary.json that the
    // previous viewer saved in the same folder.
    QCOMPARE(heard.first().first().toString(), QStringLiteral("Shortcut recap."));
    QCOMPARE(toastText(bare), QStringLiteral("AI is not available right now"));
}

void SessionViewerPolishTest::otherRequestsAreNotTheViewers()
{
    QFile::remove(take("nine") + "/summary.json");
    auto viewer = makeViewer();
    viewer->loadSession(take("nine"));

    // The controller's own session summary is not the viewer's recap.
    answer(QStringLiteral("Sidebar summary."));
    QSignalSpy done(m_ai.get(), &ai::AIService::analysisComplete);
    ai::SummaryFrame frame;
    frame.image = QImage(16, 16, QImage::Format_RGB32);
    frame.image.fill(Qt::red);
    // Called on the service directly. The viewer listens to the same service, so it must tell this
    // answer from one it asked for.
    m_ai->summariseSession(QStringLiteral("live"), {frame});
    QTRY_COMPARE_WITH_TIMEOUT(int(done.size()), 1, 60000);
    QVERIFY(viewer->recapText().isEmpty());
    QVERIFY(!QFile::exists(take("nine") + "/summary.json"));

    // While the viewer's recap runs, a request the service refuses reports
    // an error that is not the viewer's; its own answer still lands.
    answer(QStringLiteral("Viewer recap."), 300);
    viewer->generateSessionRecap();
    // The recap has to have reached the service first. Otherwise the call below would be accepted
    // and the recap would be the one refused.
    QTRY_VERIFY_WITH_TIMEOUT(m_ai->isBusy(), 30000);
    m_ai->summariseSession(QStringLiteral("live"), {frame});
    QVERIFY(viewer->isRecapBusy());
    QTRY_COMPARE_WITH_TIMEOUT(viewer->recapText(), QStringLiteral("Viewer recap."), 60000);
    QVERIFY(!viewer->isRecapBusy());

    // A live error with nothing of the viewer's pending changes nothing.
    emit m_ai->error(QStringLiteral("Live action failed"));
    QVERIFY(toastText(*viewer) != QStringLiteral("Live action failed"));
}

void SessionViewerPolishTest::summaryFileRules()
{
    const QString dir = take("summaryrules");
    QVERIFY(makeTake(dir, 0, {{1}, {2}}));
    // No AI service is set, since storing a recap text does not need one.
    SessionViewer viewer;
    viewer.inspector();
    viewer.loadSession(dir);

    // An unreadable summary.json is left as it is; the text stays in memory.
    {
        QFile f(dir + "/summary.json");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{ not json");
    }
    viewer.setRecapText(QStringLiteral("Kept in memory"));
    QCOMPARE(viewer.recapText(), QStringLiteral("Kept in memory"));
    {
        // The bytes must match exactly: a file that cannot be parsed is not replaced by the new
        // text.
        QFile f(dir + "/summary.json");
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("{ not json"));
    }

    // A place that cannot be written (a folder in the way): logged, kept.
    QVERIFY(QFile::remove(dir + "/summary.json"));
    // A folder with the file's name makes the write fail without depending on permissions, which
    // would not stop a privileged user.
    QVERIFY(QDir().mkpath(dir + "/summary.json"));
    viewer.setRecapText(QStringLiteral("Still in memory"));
    QCOMPARE(viewer.recapText(), QStringLiteral("Still in memory"));
    QVERIFY(QFileInfo(dir + "/summary.json").isDir());

    // Written: indented JSON with the two keys; an equal text writes nothing.
    QVERIFY(QDir(dir + "/summary.json").removeRecursively());
    QSignalSpy changed(&viewer, &SessionViewer::recapTextChanged);
    viewer.setRecapText(QStringLiteral("Written \"quoted\" ✓"));
    QCOMPARE(int(changed.size()), 1);
    // The set comparison rejects a missing key as well as an extra one.
    const QJsonObject written = readJsonByPython(dir + "/summary.json",
                                                 QStringLiteral("assert set(d) == {'summary','generated_at'}; "
                                                                "datetime.datetime.fromisoformat(d['generated_at'])"));
    QCOMPARE(written.value("summary").toString(), QStringLiteral("Written \"quoted\" ✓"));
    // The file is deleted so that a second write would be noticed by its return.
    QVERIFY(QFile::remove(dir + "/summary.json"));
    viewer.setRecapText(QStringLiteral("Written \"quoted\" ✓"));
    QCOMPARE(int(changed.size()), 1);
    QVERIFY(!QFile::exists(dir + "/summary.json"));
}

void SessionViewerPolishTest::analysisPollFollowsAFreshTake()
{
    // A take that ended seconds ago: the poll runs, keyframes appended to
    // session.json become markers (the recap is reloaded first), and 12
    // ticks without change end it.
    const QString dir = take("fresh");
    // No recording length is given, so the duration is 0 and the take counts as just ended. The
    // recording is copied in separately below.
    QVERIFY(makeTake(dir, 0, {{1}}, 5));
    {
        // A recording makes it a take, not a snapshot session.
        QVERIFY(QFile::copy(take("plain12") + "/recording.mp4", dir + "/recording.mp4"));
    }
    SessionViewer viewer;
    viewer.inspector();
    // Set before the take is loaded, because loading is what starts the poll.
    viewer.setAnalysisPollInterval(40);
    QSignalSpy analysing(&viewer, &SessionViewer::analysingChanged);
    viewer.loadSession(dir);
    QVERIFY(viewer.isAnalysing());
    QCOMPARE(int(analysing.size()), 1);
    QCOMPARE(analysing.first().first().toBool(), true);
    QCOMPARE(int(viewer.markers().size()), 1);

    QVERIFY(test::appendKeyframes(dir, 2, 1000, 500, shade));
    // One marker from the start plus the two appended make three, without the take being loaded
    // again by the test.
    QTRY_COMPARE_WITH_TIMEOUT(int(viewer.markers().size()), 3, 30000);
    QCOMPARE(int(viewer.recap()->items().size()), 3);
    // Twelve quiet ticks at 40 ms take about half a second, so the long limit is just a margin for
    // slow machines.
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isAnalysing(), 60000);
    // One signal for the start and one for the end: the keyframes found in between must not
    // announce the state again.
    QCOMPARE(int(analysing.size()), 2);
    QCOMPARE(analysing.last().first().toBool(), false);
    QVERIFY(!viewer.analysisPollTimer()->isActive());
}

void SessionViewerPolishTest::analysisPollWindowAndCap()
{
    // An hour-old take with a five-minute recording: no poll.
    const QString old = take("hourold");
    QVERIFY(makeTake(old, 0, {{1}}, 3600));
    QVERIFY(QFile::copy(take("plain12") + "/recording.mp4", old + "/recording.mp4"));
    {
        QFile f(old + "/session.json");
        QVERIFY(f.open(QIODevice::ReadOnly));
        QJsonObject s = QJsonDocument::fromJson(f.readAll()).object();
        f.close();
        // makeTake() wrote duration 0 because it made no recording, so five minutes are entered by
        // hand. The take then ended about 55 minutes ago.
        s.insert("duration", 300);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(s).toJson());
    }
    SessionViewer viewer;
    viewer.inspector();
    viewer.setAnalysisPollInterval(20);
    QSignalSpy analysing(&viewer, &SessionViewer::analysingChanged);
    viewer.loadSession(old);
    QVERIFY(!viewer.isAnalysing());
    QVERIFY(analysing.isEmpty());

    // A snapshot session (no recording) is never polled.
    QVERIFY(makeTake(take("freshsnaps"), 0, {{1}}, 5));
    viewer.loadSession(take("freshsnaps"));
    QVERIFY(!viewer.isAnalysing());

    // A fresh take that never gets a snapshot: the poll gives up after 48
    // ticks, not after 12 stable ones.
    const QString none = take("freshnone");
    // An empty keyframe list does not change from tick to tick, so it would look stable after 12
    // ticks if having no snapshots were not handled apart.
    QVERIFY(makeTake(none, 0, {}, 2));
    QVERIFY(QFile::copy(take("plain12") + "/recording.mp4", none + "/recording.mp4"));
    int ticks = 0;
    viewer.loadSession(none);
    QVERIFY(viewer.isAnalysing());
    // Attached before the wait below runs the event loop that delivers the ticks, so the count
    // includes the first one.
    connect(viewer.analysisPollTimer(), &QTimer::timeout, &viewer, [&ticks] { ++ticks; });
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isAnalysing(), 60000);
    // 48 ticks at 20 ms are a little under a second. An exact count also shows that the timer
    // stopped at the limit.
    QCOMPARE(ticks, 48);

    // The next session stops a running poll (and says so).
    viewer.loadSession(none);
    QVERIFY(viewer.isAnalysing());
    // Drops the earlier signals, so the single one expected below is the stop caused by the
    // switch.
    analysing.clear();
    viewer.loadSession(old);
    QVERIFY(!viewer.isAnalysing());
    QCOMPARE(int(analysing.size()), 1);
    QCOMPARE(analysing.first().first().toBool(), false);
    QVERIFY(!viewer.analysisPollTimer()->isActive());
}

void SessionViewerPolishTest::sessionSwitchCancelsWhatIsInFlight_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("end");
    // Two kinds of request and three ways to end them give six rows.
    for (const char *end : {"switch", "unload", "destroy"}) {
        QTest::newRow(qPrintable(QStringLiteral("polish, %1").arg(end))) << "polish" << end;
        QTest::newRow(qPrintable(QStringLiteral("recap, %1").arg(end))) << "recap" << end;
    }
}

void SessionViewerPolishTest::sessionSwitchCancelsWhatIsInFlight()
{
    QFETCH(QString, what);
    QFETCH(QString, end);
    // Both folders are cleared because the last checks look for a file in each: the old take's
    // folder and the one switched to.
    QFile::remove(take("nine") + "/summary.json");
    QFile::remove(take("six") + "/summary.json");
    auto viewer = makeViewer();
    viewer->loadSession(take(what == "polish" ? "two" : "nine"));
    // A slow answer: still streaming when the take changes.
    answer(what == "polish" ? planJson({{"scenes", QJsonArray {QJsonObject {{"title", "Late"}, {"start", 1}}}}})
                            : QStringLiteral("Late recap."),
           1500);
    const QString path = what == "polish" ? "/api/v1/ai/polish-script" : "/api/v1/ai/analyse";
    if (what == "polish")
        viewer->requestPolish();
    else
        viewer->generateSessionRecap();
    // Waits until the request has arrived and the service is still reading, so the switch really
    // hits it in flight.
    QTRY_VERIFY_WITH_TIMEOUT(m_fake.requestsTo(path).size() == 1 && m_ai->isBusy(), 60000);

    // The spy starts after the request, and it is read only in the rows where the viewer still
    // exists.
    QSignalSpy changed(viewer.get(), &SessionViewer::recapTextChanged);
    if (end == "switch")
        viewer->loadSession(take("six"));
    else if (end == "unload")
        viewer->unloadSession();
    else
        viewer.reset();
    // The service was stopped reading the viewer's answer.
    QVERIFY(!m_ai->isBusy());
    if (viewer) {
        QVERIFY(!viewer->isPolishPending());
        QVERIFY(!viewer->isRecapBusy());
        QVERIFY(!polishButtonPending(*viewer));
    }

    // The next request through the service completes; nothing of the old
    // one arrived meanwhile.
    answer(QStringLiteral("Unrelated."));
    // Created after the cancel, so a late end of the old request would be counted along with the
    // new answer.
    QSignalSpy done(m_ai.get(), &ai::AIService::analysisComplete);
    QImage frame(16, 16, QImage::Format_RGB32);
    frame.fill(Qt::gray);
    m_ai->ask(QStringLiteral("?"), frame);
    QTRY_COMPARE_WITH_TIMEOUT(int(done.size()), 1, 60000);
    if (viewer) {
        QVERIFY(viewer->inspector()->directorDrawer()->checkedPlanOps().empty());
        QVERIFY(viewer->recapText().isEmpty());
        QVERIFY(changed.isEmpty());
    }
    // A late recap could be saved under the take it was asked for or under the one now open, so
    // neither folder may have a summary.
    QVERIFY(!QFile::exists(take("nine") + "/summary.json"));
    QVERIFY(!QFile::exists(take("six") + "/summary.json"));
}

VELMARINTH_TEST_MAIN(SessionViewerPolishTest)
#include "tst_session_viewer_polish.moc"
