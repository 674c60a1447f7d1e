// The viewer's side of the timeline over real take folders, offscreen:
// spans written into the project, chips dragged, committed and deleted
// (project.json counted through projectSaved and read back by Python), a
// drag left pending while the take is switched or closed, the selection and
// the inspector's section, moment lengths, mute, trim, the annotation
// entrance and opening a snapshot in the guide.
#include "foundation/AppPaths.h"
#include "gui/SessionViewer.h"
#include "gui/PlaybackControlBar.h"
#include "gui/TimelineBar.h"
#include "recording/edit/ProjectFile.h"
#include "stage/StageControlPanel.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace velmarinth;
using velmarinth::test::readJsonByPython;
using velmarinth::test::writeJson;
using velmarinth::test::runProcess;

namespace {

// Doubles for requests that must be refused. NaN compares false with everything, itself included,
// so a check such as `end < start` lets it through, and infinity passes an ordering check as a
// later end.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// [startMs, endMs] of entry `index` of a list of project.json.
QPair<qint64, qint64> storedMs(const QJsonObject &json, const QString &list, int index, const char *from = "startMs",
                               const char *to = "endMs")
{
    // A missing list, an index past its end or a missing key does not fail here: Qt returns an
    // undefined value, which becomes an empty object and then -1. A lost entry therefore reads as
    // (-1, -1) and shows up as a plain mismatch in the caller's comparison.
    const QJsonObject o = json.value(list).toArray().at(index).toObject();
    return {qint64(o.value(from).toDouble(-1)), qint64(o.value(to).toDouble(-1))};
}

// Widgets are found by accessible name, so a test does not depend on where the inspector puts
// them. The first exact match in the whole subtree wins, hidden widgets included; null means none,
// so callers verify the pointer before use.
template <typename T> T *named(QWidget *root, const QString &accessibleName)
{
    for (T *w : root->findChildren<T *>())
        if (w->accessibleName() == accessibleName)
            return w;
    return nullptr;
}

// Visibility is asked relative to `root`, so a label inside a hidden section does not count
// although its text is set, while the window itself need not be on screen. A part of the label's
// text is enough for a match.
bool showsText(QWidget *root, const QString &text)
{
    for (QLabel *label : root->findChildren<QLabel *>())
        if (label->isVisibleTo(root) && label->text().contains(text))
            return true;
    return false;
}

// Times are milliseconds. The phone's moments use the same span type as the camera's, so this
// builds both.
recording::CameraSpan span(qint64 start, qint64 end, const QString &mode = QStringLiteral("focus"))
{
    recording::CameraSpan s;
    s.start = start;
    s.end = end;
    s.mode = mode;
    return s;
}

// Times are seconds here, unlike the millisecond spans of the other kinds. The banner is therefore
// the one kind whose expected values carry fractions.
recording::CaptionItem banner(const QString &text, double start, double end)
{
    recording::CaptionItem c;
    c.text = text;
    c.tStart = start;
    c.tEnd = end;
    return c;
}

// One object of every kind on a 10 s take.
recording::SmartProject everyKind()
{
    // Each list gets exactly one entry, so index 0 is valid for every kind and index 1 is already
    // stale. The data rows rely on these spans: zoom 1000–3000 ms, blur 0–500, camera 4000–5000,
    // phone 6000–7000, annotation 8000–9000 and the banner at 2.0–3.5 s. Changing one means
    // changing the rows that expect it untouched.
    recording::SmartProject p;
    p.smartCapture = true;
    p.captionsEnabled = true;
    recording::ZoomSegment z;
    z.startMs = 1000;
    z.endMs = 3000;
    z.level = 2.0;
    p.zoom.segments << z;
    recording::BlurItem b;
    b.startMs = 0;
    b.endMs = 500;
    p.blurs << b;
    p.camera.spans << span(4000, 5000);
    // `projectTake` copies only the screen recording, so this names a file that is not in the take
    // folder. The tests work with the phone's spans in the project.
    p.iphone.path = QStringLiteral("phone.mp4");
    p.iphone.spans << span(6000, 7000);
    recording::AnnotationSpan a;
    a.startMs = 8000;
    a.endMs = 9000;
    p.annotations << a;
    p.captions << banner(QStringLiteral("Hello"), 2.0, 3.5);
    return p;
}

} // namespace

// Drives a real viewer the way its widgets do: a test emits the timeline's or inspector's signals,
// checks the viewer's project in memory at once, then waits for `projectSaved` or unloads the take
// to see what reached the disk. Edits are saved after a delay, so the number of saves is part of
// what is tested. Each test builds its takes in a temporary folder of its own, and the tests share
// only the clip encoded in `initTestCase`.
class SessionViewerLanesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void setProjectSpanStoresEachKind_data();
    void setProjectSpanStoresEachKind();
    void previewCommitAndDelete();
    void staleAndNonFiniteRequestsWriteNothing();
    void pendingDragIsNotSaved_data();
    void pendingDragIsNotSaved();
    void selectionSetsTheSection_data();
    void selectionSetsTheSection();
    void captionTextStaysPlain();
    void typedTextIsKeptBefore_data();
    void typedTextIsKeptBefore();
    void momentLength_data();
    void momentLength();
    void muteTrimEntranceAndGuide();
    void trimRangeRule_data();
    void trimRangeRule();
    void trimAtThePlayhead();
    void clipSummaryFollowsTheTake();
    void handEditMakesAPlainTakeSmart();

private:
    // Both builders return the take's folder, or an empty string when a step failed, so that
    // callers can stop before loading half a take.
    QString plainTake(const QString &dir);
    QString projectTake(const QString &dir, const recording::SmartProject &project);
    // Loads `project` as a take of its own into `viewer`.
    bool open(SessionViewer &viewer, const QString &dir, const recording::SmartProject &project);

    // Lives as long as the test object, so the clip below stays available until the last test has
    // copied it.
    QTemporaryDir m_templates;
    QString m_mp4;
};

// Qt Test runs this once before the tests and skips them if it fails. One short clip is encoded
// here and copied into each take. Its 10 s length and 160x120 size return as expected values in
// the trim, moment length and summary tests.
void SessionViewerLanesTest::initTestCase()
{
    QVERIFY(m_templates.isValid());
    m_mp4 = m_templates.filePath("take.mp4");
    QByteArray output;
    // The `file:` prefix makes ffmpeg take the rest as a path, so a colon in it, as after a drive
    // letter, is not read as a protocol name. `-y` keeps ffmpeg from asking before it overwrites.
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=s=160x120:r=10:d=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                               "yuv420p", "file:" + m_mp4},
                              &output, 120000);
    QVERIFY2(rc == 0, output.constData());
}

// A take with a recording and session data but no project.json, the state in which the trim tests
// and the first hand edit begin.
QString SessionViewerLanesTest::plainTake(const QString &dir)
{
    // `QFile::copy` refuses to overwrite, so a folder can be built only once; a second call for
    // the same `dir` returns an empty string.
    if (!QDir().mkpath(dir) || !QFile::copy(m_mp4, dir + "/recording.mp4"))
        return {};
    writeJson(dir + "/session.json", {{"duration", 10.0}, {"start_time", "2024-05-01T09:30:00"}});
    return dir;
}

// Builds on the plain take, adds project.json through the application's own `saveProject`, then
// points the session at it. The caller's project is copied first because the source and duration
// have to match the clip, whatever the caller set.
QString SessionViewerLanesTest::projectTake(const QString &dir, const recording::SmartProject &project)
{
    if (plainTake(dir).isEmpty())
        return {};
    recording::SmartProject p = project;
    p.sources.screen = "recording.mp4";
    p.duration = 10.0;
    if (!recording::saveProject(dir, p))
        return {};
    // Written after `plainTake`'s session.json and in its place: the session now names
    // project.json as its project. It carries no start time, so the summary test can expect a
    // title made from the folder's name.
    writeJson(dir + "/session.json", {{"format", "project"}, {"project_path", "project.json"}, {"duration", 10.0}});
    return dir;
}

bool SessionViewerLanesTest::open(SessionViewer &viewer, const QString &dir, const recording::SmartProject &project)
{
    if (projectTake(dir, project).isEmpty())
        return false;
    viewer.loadSession(dir);
    // The load counts only when both the project and its composite are mounted. The duration is
    // compared with a little slack, as a container's length need not be exactly 10 s.
    return viewer.isProjectMounted() && viewer.isCompositeMounted() && viewer.duration() > 9.9;
}

// --- writing spans ----------------------------------------------------------------

void SessionViewerLanesTest::setProjectSpanStoresEachKind_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("index");
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    // What `setProjectSpan` must return. For a refused row the two stored columns hold the
    // original span, which must still be there.
    QTest::addColumn<bool>("written");
    QTest::addColumn<double>("storedStart"); // ms, or seconds for a banner
    QTest::addColumn<double>("storedEnd");

    // 1.2345 s is 1234.5 ms and is stored as 1235; 2.0004 s is 2000.4 ms and is stored as 2000.
    QTest::newRow("zoom rounds to ms") << 1 << 0 << 1.2345 << 2.0004 << true << 1235.0 << 2000.0;
    // 0.5 ms must become 1 and 2001.5 must become 2002. Rounding halves to the even number would
    // give 0 for the first, so the start is what tells the two rules apart.
    QTest::newRow("zoom half ms away from zero") << 1 << 0 << 0.0005 << 2.0015 << true << 1.0 << 2002.0;
    QTest::newRow("blur") << 2 << 0 << 0.25 << 0.7506 << true << 250.0 << 751.0;
    QTest::newRow("camera moment") << 3 << 0 << 4.1 << 5.2 << true << 4100.0 << 5200.0;
    // The same input as the first row, but a banner is held in seconds and so must not be rounded
    // to whole milliseconds.
    QTest::newRow("banner keeps seconds") << 4 << 0 << 1.2345 << 2.0004 << true << 1.2345 << 2.0004;
    // 6000.1 ms rounds down and 6999.9 ms rounds up, which gives exactly the span the moment
    // already has. The call must still answer true.
    QTest::newRow("phone moment") << 5 << 0 << 6.0001 << 6.9999 << true << 6000.0 << 7000.0;
    QTest::newRow("annotation moment") << 6 << 0 << 8.5 << 9.5 << true << 8500.0 << 9500.0;
    // The project has a single zoom, so index 1 is the first one past the end.
    QTest::newRow("stale index") << 1 << 1 << 1.0 << 2.0 << false << 1000.0 << 3000.0;
    QTest::newRow("negative index") << 1 << -1 << 1.0 << 2.0 << false << 1000.0 << 3000.0;
    QTest::newRow("whole clip kind") << 0 << 0 << 1.0 << 2.0 << false << 1000.0 << 3000.0;
    QTest::newRow("unknown kind") << 7 << 0 << 1.0 << 2.0 << false << 1000.0 << 3000.0;
    QTest::newRow("NaN start") << 1 << 0 << kNaN << 2.0 << false << 1000.0 << 3000.0;
    // The refused banner row is checked against the banner itself, still at 2.0–3.5 s, and not
    // against the zoom like the other refused rows.
    QTest::newRow("infinite end") << 4 << 0 << 1.0 << kInf << false << 2.0 << 3.5;
    // 1e300 is finite, so a test for NaN and infinity alone lets it pass. In milliseconds it is
    // far beyond what a qint64 holds, and converting such a double to an integer is undefined in
    // C++, so it has to be refused before the conversion.
    QTest::newRow("beyond any take") << 1 << 0 << 1.0 << 1e300 << false << 1000.0 << 3000.0;
}

void SessionViewerLanesTest::setProjectSpanStoresEachKind()
{
    QFETCH(int, kind);
    QFETCH(int, index);
    QFETCH(double, start);
    QFETCH(double, end);
    QFETCH(bool, written);
    QFETCH(double, storedStart);
    QFETCH(double, storedEnd);

    // Declared before the viewer and so destroyed after it: the folder still exists while the
    // viewer shuts down. The other tests keep the same order.
    QTemporaryDir root;
    SessionViewer viewer;
    QVERIFY(open(viewer, root.filePath("take"), everyKind()));
    QCOMPARE(viewer.setProjectSpan(kind, index, start, end), written);

    const recording::SmartProject &p = viewer.project();
    // The object the row looks at: the one written, or for a refused write
    // the zoom (the banner for the banner row), which must be untouched.
    const int shown = written ? kind : (kind == 4 ? 4 : 1);
    // Doubles hold both units here, the millisecond values exactly and the banner's seconds with
    // their fractions, so one pair of comparisons serves every kind.
    QPair<double, double> got;
    switch (shown) {
    case 1:
        got = {double(p.zoom.segments.at(0).startMs), double(p.zoom.segments.at(0).endMs)};
        break;
    case 2:
        got = {double(p.blurs.at(0).startMs), double(p.blurs.at(0).endMs)};
        break;
    case 3:
        got = {double(p.camera.spans.at(0).start), double(p.camera.spans.at(0).end)};
        break;
    case 4:
        got = {p.captions.at(0).tStart, p.captions.at(0).tEnd};
        break;
    case 5:
        got = {double(p.iphone.spans.at(0).start), double(p.iphone.spans.at(0).end)};
        break;
    case 6:
        got = {double(p.annotations.at(0).startMs), double(p.annotations.at(0).endMs)};
        break;
    }
    QCOMPARE(got.first, storedStart);
    QCOMPARE(got.second, storedEnd);
}

// --- drags ----------------------------------------------------------------------------

void SessionViewerLanesTest::previewCommitAndDelete()
{
    // One sequence whose save count runs 1 for the zoom, 2 for the moved blur, 3 for the deleted
    // blur and 4 for the removed banner. Each wait lets one delayed save finish before the next
    // edit; without it two edits could share a save and the counts would no longer fit.
    QTemporaryDir root;
    SessionViewer viewer;
    viewer.show();
    const QString dir = root.filePath("take");
    QVERIFY(open(viewer, dir, everyKind()));
    stage::StageControlPanel *panel = viewer.inspector();
    TimelineBar *bar = viewer.timeline();
    // The spies are created after the take is open, so nothing emitted while loading is counted.
    QSignalSpy saves(&viewer, &SessionViewer::projectSaved);
    QSignalSpy features(&viewer, &SessionViewer::featureUsed);

    // A drag: the project in memory follows every preview, nothing is saved.
    bar->selectSegment(EditObjectKind::Zoom, 0, false);
    // Each step moves the chip by a fraction of a second and keeps its 2 s length. The expected
    // start is rounded, as 1.1 * 1000 in floating point may land just beside 1100.
    for (double s : {1.1, 1.3, 1.5}) {
        emit bar->segmentPreview(1, 0, s, s + 2.0);
        QCOMPARE(viewer.project().zoom.segments.at(0).startMs, qint64(std::llround(s * 1000)));
    }
    QVERIFY(viewer.dragPreviewPending());
    QVERIFY(panel->findChild<QLabel *>("contextTitle")->toolTip().contains("Zoom"));
    QVERIFY(features.isEmpty());

    // The release: written once.
    emit bar->segmentEdited(1, 0, 1.6, 3.6);
    // The pending flag must drop within the signal, while the file is written later. That is why
    // this is checked at once and the save is waited for.
    QVERIFY(!viewer.dragPreviewPending());
    QTRY_COMPARE_WITH_TIMEOUT(saves.count(), 1, 15000);
    QCOMPARE(saves.at(0).at(0).toBool(), true);
    QCOMPARE(features.count(), 1);
    QCOMPARE(features.at(0).at(0).toString(), QStringLiteral("zoom"));
    QJsonObject json = readJsonByPython(dir + "/project.json");
    QCOMPARE(storedMs(json.value("zoom").toObject(), "segments", 0), qMakePair(qint64(1600), qint64(3600)));
    // The inspector must hold the committed value too, not only the viewer, and the release must
    // leave the same zoom selected.
    QCOMPARE(panel->smartProject().zoom.segments.at(0).startMs, qint64(1600));
    QCOMPARE(panel->selectionKind(), 1);
    QCOMPARE(panel->selectionIndex(), 0);
    // Other kinds report no feature on a move.
    emit bar->segmentEdited(2, 0, 0.1, 0.6);
    QCOMPARE(features.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(saves.count(), 2, 15000);

    // Deleting the selected blur ends its selection.
    emit bar->segmentSelected(2, 0);
    // The blur is selected first so that the deletion has a selection to end. Index 0 kept
    // afterwards would point into an empty list.
    QCOMPARE(viewer.selectedBlur(), 0);
    emit bar->segmentDeleted(2, 0);
    QCOMPARE(viewer.selectedBlur(), -1);
    QVERIFY(viewer.project().blurs.isEmpty());
    QCOMPARE(panel->selectionKind(), 0);
    // The tooltip keeps its spaces as no-break spaces.
    QVERIFY2(panel->findChild<QLabel *>("contextTitle")->toolTip().replace(QChar(0xA0), ' ').contains("hole clip"),
             qPrintable(panel->findChild<QLabel *>("contextTitle")->toolTip()));
    QTRY_COMPARE_WITH_TIMEOUT(saves.count(), 3, 15000);
    json = readJsonByPython(dir + "/project.json");
    QVERIFY(json.value("blurs").toArray().isEmpty());
    // The zoom survives, so the deletion took the entry of the given kind and not simply the one
    // at index 0 of another list.
    QCOMPARE(json.value("zoom").toObject().value("segments").toArray().size(), 1);

    // The inspector's remove deletes what it shows and clears the timeline.
    emit bar->segmentSelected(4, 0);
    QCOMPARE(viewer.selectedBanner(), 0);
    // The signal carries no kind or index. The viewer has to take the target from the selection
    // made just before, banner 0.
    emit panel->removeSelectionRequested();
    QVERIFY(viewer.project().captions.isEmpty());
    QCOMPARE(viewer.selectedBanner(), -1);
    QCOMPARE(bar->selection().first, 0);
    // Unloading writes a pending save before it returns, so the fourth save is counted without
    // waiting.
    viewer.unloadSession();
    QCOMPARE(saves.count(), 4);
    QVERIFY(readJsonByPython(dir + "/project.json").value("captions").toArray().isEmpty());
}

void SessionViewerLanesTest::staleAndNonFiniteRequestsWriteNothing()
{
    QTemporaryDir root;
    SessionViewer viewer;
    viewer.show();
    const QString dir = root.filePath("take");
    QVERIFY(open(viewer, dir, everyKind()));
    TimelineBar *bar = viewer.timeline();
    QSignalSpy saves(&viewer, &SessionViewer::projectSaved);
    // A copy, not a reference: it keeps the original values for the comparisons below whatever the
    // viewer does to its own project.
    const recording::SmartProject before = viewer.project();

    // An index that does not exist and a NaN start: neither preview may count as the beginning of
    // a drag.
    emit bar->segmentPreview(1, 4, 1.0, 2.0);
    emit bar->segmentPreview(1, 0, kNaN, 2.0);
    QVERIFY(!viewer.dragPreviewPending());
    // A drag whose release cannot be written goes back where it began.
    bar->setLaneSpan(EditObjectKind::Zoom, 0, 4.0, 6.0); // the chip where the gesture has it
    emit bar->segmentPreview(1, 0, 4.0, 6.0);
    // By now both the chip and the project in memory stand at 4–6 s. The unusable release has to
    // undo both, back to 1–3 s; restoring only one would leave the timeline showing something
    // other than the project.
    emit bar->segmentEdited(1, 0, kNaN, 6.0);
    QVERIFY(!viewer.dragPreviewPending());
    QCOMPARE(viewer.project().zoom.segments.at(0).startMs, qint64(1000));
    QCOMPARE(bar->laneSpan(EditObjectKind::Zoom, 0), qMakePair(1.0, 3.0));
    // Each request from here on fails for one reason: an index past the end, an infinite end, an
    // unknown kind, a negative index, the whole clip as a target, or a NaN trim.
    emit bar->segmentEdited(3, 2, 1.0, 2.0);
    emit bar->segmentEdited(4, 0, 1.0, kInf);
    emit bar->segmentEdited(9, 0, 1.0, 2.0);
    emit bar->segmentDeleted(5, 3);
    emit bar->segmentDeleted(6, -1);
    emit bar->segmentDeleted(0, 0);
    emit bar->trimChanged(kNaN, 5.0);
    // The camera moment is selected so that the NaN length has a target. Without a selection the
    // request would be ignored for that reason, and the NaN would go untested.
    viewer.inspector()->setSelection(3, 0);
    emit viewer.inspector()->momentLengthRequested(kNaN);

    QCOMPARE(viewer.project().zoom.segments.at(0).startMs, before.zoom.segments.at(0).startMs);
    QCOMPARE(viewer.project().captions.at(0).tEnd, before.captions.at(0).tEnd);
    QCOMPARE(viewer.project().iphone.spans.size(), 1);
    QCOMPARE(viewer.project().annotations.size(), 1);
    QCOMPARE(viewer.project().camera.spans.at(0).end, before.camera.spans.at(0).end);
    QCOMPARE(viewer.trimIn(), -1.0);
    // Closing writes whatever is pending: nothing is.
    viewer.unloadSession();
    QCOMPARE(saves.count(), 0);
}

void SessionViewerLanesTest::pendingDragIsNotSaved_data()
{
    // The rows differ in what happens while the mouse is still down. They share one expectation
    // for the first take: the committed blur reaches the file and the unfinished zoom drag does
    // not.
    QTest::addColumn<QString>("ending");
    QTest::newRow("another take opened") << "switch";
    QTest::newRow("take closed") << "close";
    QTest::newRow("viewer destroyed") << "destroy";
    QTest::newRow("earlier edit saved mid-drag") << "debounce";
}

void SessionViewerLanesTest::pendingDragIsNotSaved()
{
    QFETCH(QString, ending);
    QTemporaryDir root;
    const QString first = root.filePath("first");
    // Held by pointer so that the "destroy" row can end the viewer in the middle of the test and
    // then look at the file.
    auto viewer = std::make_unique<SessionViewer>();
    viewer->show();
    QVERIFY(open(*viewer, first, everyKind()));
    // The next take has a zoom of its own at the same index.
    recording::SmartProject next;
    next.smartCapture = true;
    next.zoom.segments << everyKind().zoom.segments.at(0);
    const QString second = projectTake(root.filePath("second"), next);
    QVERIFY(!second.isEmpty());
    TimelineBar *bar = viewer->timeline();
    QSignalSpy saves(viewer.get(), &SessionViewer::projectSaved);

    // A committed edit whose save is still pending, then a drag under way.
    emit bar->segmentEdited(2, 0, 0.2, 0.9);
    // Memory now holds two changes of different standing: the blur at 200–900 ms is committed and
    // waits for its save, the zoom is only previewed. Saving the project as it stands in memory
    // would write both.
    emit bar->segmentPreview(1, 0, 4.0, 6.0);
    emit bar->segmentPreview(1, 0, 4.5, 6.5);
    QCOMPARE(viewer->project().zoom.segments.at(0).startMs, qint64(4500));

    if (ending == "switch") {
        // No event loop runs between the edit and this call, so the load itself has to write the
        // blur, drop the drag and switch takes.
        viewer->loadSession(second);
        QCOMPARE(viewer->sessionDir(), second);
        QVERIFY(!viewer->dragPreviewPending());
        // The gesture goes on over the new take until the release: none of
        // it reaches the new take's zoom.
        emit bar->segmentPreview(1, 0, 5.0, 7.0);
        // This release belongs to the gesture begun on the first take. It changes nothing in the
        // second, but it does end that gesture, so the next edit is accepted.
        emit bar->segmentEdited(1, 0, 5.0, 7.0);
        QCOMPARE(viewer->project().zoom.segments.at(0).startMs, qint64(1000));
        QVERIFY(!viewer->dragPreviewPending());
        // The next gesture is the new take's own.
        emit bar->segmentEdited(1, 0, 2.0, 4.0);
        QCOMPARE(viewer->project().zoom.segments.at(0).startMs, qint64(2000));
        // Drops the save of the edit just made. Otherwise the count below could reach 2 and the
        // second take's file would no longer hold 1000–3000 ms.
        viewer->discardPendingSave();
    } else if (ending == "close") {
        viewer->unloadSession();
    } else if (ending == "destroy") {
        // The destructor has to write the pending blur. The spy's sender is gone afterwards, so
        // the count is skipped for this row and the file alone is the evidence.
        viewer.reset();
    } else {
        // Nothing is released or closed here: the delayed save runs while the drag is under way.
        // It must write the zoom from before the drag yet leave the previewed one in memory.
        QTRY_COMPARE_WITH_TIMEOUT(saves.count(), 1, 15000);
        // The drag goes on in memory.
        QCOMPARE(viewer->project().zoom.segments.at(0).startMs, qint64(4500));
        QVERIFY(viewer->dragPreviewPending());
    }
    if (viewer)
        QCOMPARE(saves.count(), 1);

    const QJsonObject json = readJsonByPython(first + "/project.json");
    // Read from the file, where the blur has its new span and the zoom still the 1–3 s from before
    // the drag, although memory went as far as 4.5–6.5 s.
    QCOMPARE(storedMs(json, "blurs", 0), qMakePair(qint64(200), qint64(900)));
    QCOMPARE(storedMs(json.value("zoom").toObject(), "segments", 0), qMakePair(qint64(1000), qint64(3000)));

    if (ending == "debounce") {
        // The release then writes the drag.
        emit bar->segmentEdited(1, 0, 4.5, 6.5);
        QTRY_COMPARE_WITH_TIMEOUT(saves.count(), 2, 15000);
        const QJsonObject after = readJsonByPython(first + "/project.json");
        QCOMPARE(storedMs(after.value("zoom").toObject(), "segments", 0), qMakePair(qint64(4500), qint64(6500)));
    }
    if (ending == "switch") {
        const QJsonObject json = readJsonByPython(second + "/project.json");
        QCOMPARE(storedMs(json.value("zoom").toObject(), "segments", 0), qMakePair(qint64(1000), qint64(3000)));
    }
}

// --- selection ------------------------------------------------------------------------

void SessionViewerLanesTest::selectionSetsTheSection_data()
{
    QTest::addColumn<int>("priorKind"); // selected first (-1: nothing)
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("index");
    // Section numbers are not the kind numbers: kinds 1 to 6 open sections 5, 6, 3, 7, 4 and 9,
    // and 0 is the whole clip.
    QTest::addColumn<int>("context");
    QTest::addColumn<int>("banner");
    QTest::addColumn<int>("blur");
    QTest::addColumn<bool>("camera");
    QTest::addColumn<bool>("phone");

    // The earlier banner must not stay selected beside the zoom, hence -1 in the banner column.
    // Most rows begin with another kind for this reason.
    QTest::newRow("zoom after a banner") << 4 << 1 << 0 << 5 << -1 << -1 << false << false;
    QTest::newRow("blur") << 4 << 2 << 0 << 6 << -1 << 0 << false << false;
    QTest::newRow("banner after a blur") << 2 << 4 << 0 << 7 << 0 << -1 << false << false;
    QTest::newRow("camera moment") << -1 << 3 << 0 << 3 << -1 << -1 << true << false;
    QTest::newRow("phone moment after camera") << 3 << 5 << 0 << 4 << -1 << -1 << false << true;
    QTest::newRow("annotation moment after phone") << 5 << 6 << 0 << 9 << -1 << -1 << false << false;
    QTest::newRow("cleared in zoom") << 1 << 0 << -1 << 0 << -1 << -1 << false << false;
    QTest::newRow("cleared in blur") << 2 << 0 << -1 << 0 << -1 << -1 << false << false;
    QTest::newRow("cleared in text") << 4 << 0 << -1 << 0 << -1 << -1 << false << false;
    // Clearing the selection closes the zoom, blur and text sections, but the camera, phone and
    // annotation sections stay open with nothing selected: 3, 4 and 9 instead of 0.
    QTest::newRow("cleared in camera") << 3 << 0 << -1 << 3 << -1 << -1 << true << false;
    QTest::newRow("cleared in phone") << 5 << 0 << -1 << 4 << -1 << -1 << false << true;
    QTest::newRow("cleared in marks") << 6 << 0 << -1 << 9 << -1 << -1 << false << false;
    // A stale index still opens the section of its kind but selects nothing in it, and the earlier
    // selection is dropped as well.
    QTest::newRow("stale banner") << 2 << 4 << 7 << 7 << -1 << -1 << false << false;
    QTest::newRow("stale blur") << 4 << 2 << 3 << 6 << -1 << -1 << false << false;
}

void SessionViewerLanesTest::selectionSetsTheSection()
{
    QFETCH(int, priorKind);
    QFETCH(int, kind);
    QFETCH(int, index);
    QFETCH(int, context);
    QFETCH(int, banner);
    QFETCH(int, blur);
    QFETCH(bool, camera);
    QFETCH(bool, phone);

    QTemporaryDir root;
    SessionViewer viewer;
    viewer.show();
    QVERIFY(open(viewer, root.filePath("take"), everyKind()));
    stage::StageControlPanel *panel = viewer.inspector();
    TimelineBar *bar = viewer.timeline();
    // The earlier selection is handed straight to the viewer's slot; the one under test goes
    // through the timeline.
    if (priorKind >= 0)
        viewer.onTimelineSegmentSelected(priorKind, 0);
    bar->selectSegment(EditObjectKind(kind), index, false);

    QCOMPARE(viewer.currentContext(), context);
    QCOMPARE(viewer.selectedBanner(), banner);
    QCOMPARE(viewer.selectedBlur(), blur);
    QCOMPARE(viewer.cameraSection(), camera);
    QCOMPARE(viewer.iphoneSection(), phone);
    // Rows that clear the selection or use a stale index are left out, as there is no valid object
    // for the inspector to show.
    if (kind != 0 && index == 0) {
        QCOMPARE(panel->selectionKind(), kind);
        QCOMPARE(panel->selectionIndex(), 0);
    }
    if (context == 3 || context == 4 || context == 9)
        QCOMPARE(panel->openObject(), context);
    // Nothing of a selection is saved.
    QSignalSpy saves(&viewer, &SessionViewer::projectSaved);
    // Unloading writes any pending save, so a count of zero shows that selecting queued none, not
    // merely that the delay had not run out.
    viewer.unloadSession();
    QCOMPARE(saves.count(), 0);
}

void SessionViewerLanesTest::captionTextStaysPlain()
{
    QTemporaryDir root;
    SessionViewer viewer;
    viewer.show();
    recording::SmartProject p = everyKind();
    const QString markup = QStringLiteral("<b>Bold</b> <img src=x>");
    // Replaced in the project before it is saved, so the markup also passes through project.json
    // on its way to the labels.
    p.captions[0].text = markup;
    QVERIFY(open(viewer, root.filePath("take"), p));
    stage::StageControlPanel *panel = viewer.inspector();
    viewer.timeline()->selectSegment(EditObjectKind::TextBanner, 0, false);

    // The description carries the characters as typed. Escaping belongs to the places that show
    // rich text, such as the tooltip checked next.
    QVERIFY(viewer.timeline()->selectionDescription().contains("<b>Bold"));
    auto *title = panel->findChild<QLabel *>("contextTitle");
    QVERIFY(title);
    // Shown as the characters typed, never as markup.
    QVERIFY2(title->toolTip().contains("&lt;b&gt;Bold"), qPrintable(title->toolTip()));
    QVERIFY(!title->toolTip().contains("<b>"));
    // A QLabel by default guesses from the text whether it is rich, and this text would pass as
    // such. A label given the raw string must therefore be set to plain text explicitly.
    for (QLabel *label : panel->findChildren<QLabel *>()) {
        if (label->text().contains("<b>Bold"))
            QCOMPARE(label->textFormat(), Qt::PlainText);
    }
    auto *edit = named<QLineEdit>(panel, "Banner text");
    QVERIFY(edit);
    QCOMPARE(edit->text(), markup);
}

void SessionViewerLanesTest::typedTextIsKeptBefore_data()
{
    // Each row is a request that arrives while the new text exists only in the line edit. Handling
    // it with the project as it was would bring back the old text.
    QTest::addColumn<QString>("what");
    QTest::newRow("another chip selected") << "select";
    QTest::newRow("a chip deleted") << "delete";
    QTest::newRow("a chip moved") << "edit";
    QTest::newRow("a moment length") << "length";
    QTest::newRow("a mute") << "mute";
}

void SessionViewerLanesTest::typedTextIsKeptBefore()
{
    QFETCH(QString, what);
    QTemporaryDir root;
    SessionViewer viewer;
    viewer.show();
    const QString dir = root.filePath("take");
    QVERIFY(open(viewer, dir, everyKind()));
    stage::StageControlPanel *panel = viewer.inspector();
    TimelineBar *bar = viewer.timeline();
    bar->selectSegment(EditObjectKind::TextBanner, 0, false);
    auto *edit = named<QLineEdit>(panel, "Banner text");
    QVERIFY(edit);
    // Selecting everything first makes the typing replace "Hello" instead of adding to it.
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("Typed here"));

    // The banner's own timer has not run yet: the request comes first.
    if (what == "select") {
        bar->selectSegment(EditObjectKind::Zoom, 0, false);
    } else if (what == "delete") {
        // Deletes the zoom, not the banner being typed, so the banner is still there to be
        // checked.
        emit bar->segmentDeleted(1, 0);
    } else if (what == "edit") {
        emit bar->segmentEdited(1, 0, 1.5, 3.5);
    } else if (what == "length") {
        emit panel->momentLengthRequested(1.0);
    } else {
        emit bar->audioMuteToggled(false);
    }
    // No waiting in between: the request itself has to take over the typed text, and both the
    // viewer and the inspector must have it when the signal returns.
    QCOMPARE(viewer.project().captions.at(0).text, QStringLiteral("Typed here"));
    QCOMPARE(panel->smartProject().captions.at(0).text, QStringLiteral("Typed here"));
    viewer.unloadSession();
    const QJsonObject json = readJsonByPython(dir + "/project.json");
    QCOMPARE(json.value("captions").toArray().at(0).toObject().value("text").toString(),
             QStringLiteral("Typed here"));
}

// --- moment length ---------------------------------------------------------------------

void SessionViewerLanesTest::momentLength_data()
{
    QTest::addColumn<int>("kind");
    // Seconds, with -1 asking for the longest moment that fits. The start stays put in every row;
    // only the end moves.
    QTest::addColumn<double>("length");
    QTest::addColumn<bool>("withSegments"); // camera segment file 0–5.5 s
    QTest::addColumn<qint64>("startMs");
    QTest::addColumn<qint64>("endMs"); // unchanged: the original end
    QTest::addColumn<bool>("warned");

    // Annotation moment 8–9 s; camera 4–5 s, next camera span at 7 s; phone 6–7 s.
    QTest::newRow("mark 0.2 s: ignored") << 6 << 0.2 << false << qint64(8000) << qint64(9000) << false;
    QTest::newRow("mark 1.5 s") << 6 << 1.5 << false << qint64(8000) << qint64(9500) << false;
    // 8 s plus 5 s would be 13 s, so the end is cut to the take's 10 s.
    QTest::newRow("mark past the end") << 6 << 5.0 << false << qint64(8000) << qint64(10000) << false;
    QTest::newRow("mark as long as it can") << 6 << -1.0 << false << qint64(8000) << qint64(10000) << false;
    QTest::newRow("camera 2 s") << 3 << 2.0 << false << qint64(4000) << qint64(6000) << false;
    QTest::newRow("camera to the next span") << 3 << -1.0 << false << qint64(4000) << qint64(7000) << false;
    QTest::newRow("camera 10 s: the next span") << 3 << 10.0 << false << qint64(4000) << qint64(7000) << false;
    // Two limits apply, the next span at 7000 ms and the end of the camera's own file at 5500 ms.
    // The earlier one wins.
    QTest::newRow("camera segment ends first") << 3 << -1.0 << true << qint64(4000) << qint64(5500) << false;
    // Refused with a message and the end left at 5000 ms, whereas the 0.2 s annotation above is
    // ignored without one.
    QTest::newRow("camera 0.3 s: too short") << 3 << 0.3 << false << qint64(4000) << qint64(5000) << true;
    QTest::newRow("phone to the end") << 5 << -1.0 << false << qint64(6000) << qint64(10000) << false;
    // With no selection there is no object to look at, so the row checks that the camera moment
    // kept its span.
    QTest::newRow("nothing selected") << 0 << 2.0 << false << qint64(4000) << qint64(5000) << false;
}

void SessionViewerLanesTest::momentLength()
{
    QFETCH(int, kind);
    QFETCH(double, length);
    QFETCH(bool, withSegments);
    QFETCH(qint64, startMs);
    QFETCH(qint64, endMs);
    QFETCH(bool, warned);

    recording::SmartProject p = everyKind();
    // The neighbour that limits the camera moment. It counts although its mode is "hidden", since
    // the camera rows expect growth to stop at its start, 7000 ms.
    p.camera.spans << span(7000, 8000, "hidden");
    if (withSegments) {
        recording::CameraSegmentFile segment;
        segment.path = "camera-1.mp4";
        segment.offsetMs = 0;
        segment.endMs = 5500;
        p.camera.segments << segment;
    }
    QTemporaryDir root;
    SessionViewer viewer;
    viewer.show();
    const QString dir = root.filePath("take");
    QVERIFY(open(viewer, dir, p));
    stage::StageControlPanel *panel = viewer.inspector();
    QSignalSpy saves(&viewer, &SessionViewer::projectSaved);
    // Kind 0 skips this and leaves the freshly opened viewer without a selection.
    if (kind != 0)
        panel->setSelection(kind, 0);
    emit panel->momentLengthRequested(length);

    const recording::SmartProject &now = viewer.project();
    QPair<qint64, qint64> got;
    if (kind == 6)
        got = {now.annotations.at(0).startMs, now.annotations.at(0).endMs};
    else if (kind == 5)
        got = {now.iphone.spans.at(0).start, now.iphone.spans.at(0).end};
    else
        got = {now.camera.spans.at(0).start, now.camera.spans.at(0).end};
    QCOMPARE(got, qMakePair(startMs, endMs));
    QCOMPARE(showsText(panel, "No room to make this moment longer here."), warned);

    viewer.unloadSession();
    // The original ends are 9000, 7000 and 5000 ms. A row that expects its original end expects no
    // save either, so a refused request must not rewrite the file with the same values.
    const bool changed = endMs != (kind == 6 ? 9000 : kind == 5 ? 7000 : 5000);
    QCOMPARE(saves.count(), changed ? 1 : 0);
    if (changed) {
        const QJsonObject json = readJsonByPython(dir + "/project.json");
        // Annotations are a list at the top of project.json with `startMs` and `endMs`; the
        // camera's and phone's spans sit inside their own objects and use `start` and `end`.
        const QPair<qint64, qint64> stored =
            kind == 6 ? storedMs(json, "annotations", 0)
                      : storedMs(json.value(kind == 5 ? "iphone" : "camera").toObject(), "spans", 0, "start", "end");
        QCOMPARE(stored, qMakePair(startMs, endMs));
    }
}

// --- mute, trim, entrance, guide ---------------------------------------------------------

void SessionViewerLanesTest::muteTrimEntranceAndGuide()
{
    // Another sequence with a running save count: three mutes, the added text as the fourth and
    // the new entrance as the fifth. Trims and guide requests in between must add none, which the
    // count after unloading confirms.
    QTemporaryDir root;
    SessionViewer viewer;
    viewer.show();
    const QString dir = root.filePath("take");
    QVERIFY(open(viewer, dir, everyKind()));
    stage::StageControlPanel *panel = viewer.inspector();
    TimelineBar *bar = viewer.timeline();
    QSignalSpy saves(&viewer, &SessionViewer::projectSaved);
    QSignalSpy features(&viewer, &SessionViewer::featureUsed);
    QSignalSpy mutes(&viewer, &SessionViewer::audioMuteToggled);
    QSignalSpy trims(&viewer, &SessionViewer::trimChanged);

    // The microphone muted and unmuted: each toggle saved and reported.
    emit bar->audioMuteToggled(false);
    // The timeline's argument names the track, false for the microphone and true for the system
    // sound, not the state wanted. That is why the same signal sent again unmutes.
    QVERIFY(viewer.project().audio.mic.muted);
    QVERIFY(panel->smartProject().audio.mic.muted);
    QTRY_COMPARE_WITH_TIMEOUT(saves.count(), 1, 15000);
    QCOMPARE(readJsonByPython(dir + "/project.json").value("audio").toObject().value("mic").toObject().value("muted").toBool(),
             true);
    emit bar->audioMuteToggled(false);
    QVERIFY(!viewer.project().audio.mic.muted);
    QTRY_COMPARE_WITH_TIMEOUT(saves.count(), 2, 15000);
    QCOMPARE(mutes.count(), 2);
    // The viewer's own signal adds the resulting state as its second argument: track first, then
    // muted.
    QCOMPARE(mutes.at(0), (QList<QVariant>{false, true}));
    QCOMPARE(mutes.at(1), (QList<QVariant>{false, false}));
    emit bar->audioMuteToggled(true);
    QVERIFY(viewer.project().audio.system.muted);
    QCOMPARE(mutes.at(2), (QList<QVariant>{true, true}));
    QTRY_COMPARE_WITH_TIMEOUT(saves.count(), 3, 15000);
    QCOMPARE(features.count(), 3);
    QVERIFY(std::all_of(features.cbegin(), features.cend(),
                        [](const QList<QVariant> &a) { return a.at(0).toString() == "audio_mix"; }));
    features.clear();

    // Trim handles near the ends: set and reported, no feature use.
    const double d = viewer.duration();
    // Only 0.02 s and 0.03 s are cut off. The handles keep these values, but so small a trim is
    // not reported as use of the feature.
    emit bar->trimChanged(0.02, d - 0.03);
    QCOMPARE(trims.count(), 1);
    QCOMPARE(trims.at(0).at(0).toDouble(), 0.02);
    QVERIFY(features.isEmpty());
    QCOMPARE(viewer.trimIn(), 0.02);
    QCOMPARE(viewer.trimOut(), d - 0.03);
    // A real trim: the playhead moves into it.
    viewer.seekTo(0.5);
    // The playhead stands at 0.5 s, before the new in, and has to move to 1.0 s.
    emit bar->trimChanged(1.0, 4.0);
    QCOMPARE(trims.count(), 2);
    QCOMPARE(features.count(), 1);
    QCOMPARE(features.at(0).at(0).toString(), QStringLiteral("trim"));
    QCOMPARE(viewer.trimIn(), 1.0);
    QCOMPARE(viewer.playbackPosition(), 1.0);
    features.clear();

    // The entrance already set: nothing saved, the AI undo kept.
    viewer.applyEditDeltas({[] {
                               recording::EditOp op;
                               op.target = QStringLiteral("text.add");
                               op.str = QStringLiteral("Hi");
                               op.atSec = 5.0;
                               return op;
                           }()},
                           false, QString());
    // Sending the entrance the project already has must do nothing at all; if it were treated as
    // an edit, the undo would be lost. Only the real change further down drops it.
    QVERIFY(viewer.isAiUndoAvailable());
    QTRY_COMPARE_WITH_TIMEOUT(saves.count(), 4, 15000);
    emit panel->annotationEntranceChanged(viewer.project().annotationEntrance);
    QVERIFY(viewer.isAiUndoAvailable());
    // Picks whichever of the two values is not in use, so the test does not depend on the default.
    const QString other = viewer.project().annotationEntrance == "animate" ? "appear" : "animate";
    emit panel->annotationEntranceChanged(other);
    QVERIFY(!viewer.isAiUndoAvailable());
    QCOMPARE(viewer.project().annotationEntrance, other);
    QTRY_COMPARE_WITH_TIMEOUT(saves.count(), 5, 15000);
    QCOMPARE(readJsonByPython(dir + "/project.json").value("annotationEntrance").toString(), other);

    // Opening in the guide: the index, then the snapshot's key (none here).
    QSignalSpy guideIndex(&viewer, &SessionViewer::openSnapshotInGuideRequested);
    QSignalSpy guideKey(&viewer, &SessionViewer::openInGuideRequested);
    emit bar->openSnapshotInGuide(-1);
    emit bar->openSnapshotInGuide(3);
    // Both requests are passed on with their index, -1 included, and each also sends the second
    // signal with an empty key.
    QCOMPARE(guideIndex.count(), 2);
    QCOMPARE(guideIndex.at(1).at(0).toInt(), 3);
    QCOMPARE(guideKey.count(), 2);
    QVERIFY(guideKey.at(0).at(0).toString().isEmpty());
    QVERIFY(guideKey.at(1).at(0).toString().isEmpty());
    viewer.unloadSession();
    QCOMPARE(saves.count(), 5);
}

void SessionViewerLanesTest::trimRangeRule_data()
{
    QTest::addColumn<double>("in");
    QTest::addColumn<double>("out");
    QTest::addColumn<double>("playhead");
    // -1 in both columns means no trim, the whole clip.
    QTest::addColumn<double>("keptIn");
    QTest::addColumn<double>("keptOut");
    QTest::addColumn<double>("playheadAfter");

    QTest::newRow("inside") << 2.0 << 6.0 << 3.0 << 2.0 << 6.0 << 3.0;
    QTest::newRow("playhead before: to the in") << 2.0 << 6.0 << 1.0 << 2.0 << 6.0 << 2.0;
    QTest::newRow("playhead after: to the out") << 2.0 << 6.0 << 8.0 << 2.0 << 6.0 << 6.0;
    // From 0.02 to 9.97 leaves out 0.05 s and still counts as a trim, so the playhead moves from 0
    // to 0.02. The next row leaves out only 0.03 s and becomes the whole clip.
    QTest::newRow("0.02 s to 0.03 s before the end is a trim") << 0.02 << 9.97 << 0.0 << 0.02 << 9.97 << 0.02;
    QTest::newRow("0 to 0.03 s before the end: whole") << 0.0 << 9.97 << 5.0 << -1.0 << -1.0 << 5.0;
    // The out is cut from 12 to 10 before the playhead is placed, so a playhead at 9 lies inside
    // and stays.
    QTest::newRow("out past the end: cut to it") << 2.0 << 12.0 << 9.0 << 2.0 << 10.0 << 9.0;
    QTest::newRow("in after out: whole") << 6.0 << 2.0 << 9.0 << -1.0 << -1.0 << 9.0;
    QTest::newRow("unset out: whole") << 2.0 << -1.0 << 9.0 << -1.0 << -1.0 << 9.0;
    // Cutting the out to 10 would leave a range from 11 to 10, which holds nothing.
    QTest::newRow("wholly past the end: whole") << 11.0 << 12.0 << 9.0 << -1.0 << -1.0 << 9.0;
}

void SessionViewerLanesTest::trimRangeRule()
{
    QFETCH(double, in);
    QFETCH(double, out);
    QFETCH(double, playhead);
    QFETCH(double, keptIn);
    QFETCH(double, keptOut);
    QFETCH(double, playheadAfter);

    QTemporaryDir root;
    SessionViewer viewer;
    QVERIFY(!plainTake(root.filePath("take")).isEmpty());
    viewer.loadSession(root.filePath("take"));
    QCOMPARE(viewer.duration(), 10.0);
    // Set before the trim, since applying the range is what moves the playhead.
    viewer.seekTo(playhead);
    QSignalSpy trims(&viewer, &SessionViewer::trimChanged);
    viewer.setTrimRange(in, out, true);
    QCOMPARE(viewer.trimIn(), keptIn);
    QCOMPARE(viewer.trimOut(), keptOut);
    QCOMPARE(viewer.timeline()->trimRange(), qMakePair(keptIn, keptOut));
    QCOMPARE(viewer.playbackPosition(), playheadAfter);
    // Setting the range from code does not send `trimChanged`, unlike the timeline's handles or
    // the transport's buttons.
    QVERIFY(trims.isEmpty());
    // Without the timeline: its handles stay where the user left them.
    viewer.setTrimRange(-1, -1, false);
    QCOMPARE(viewer.trimIn(), -1.0);
    QCOMPARE(viewer.timeline()->trimRange(), qMakePair(keptIn, keptOut));
}

void SessionViewerLanesTest::trimAtThePlayhead()
{
    QTemporaryDir root;
    SessionViewer viewer;
    QVERIFY(!plainTake(root.filePath("take")).isEmpty());
    viewer.loadSession(root.filePath("take"));
    QSignalSpy trims(&viewer, &SessionViewer::trimChanged);

    viewer.seekTo(3.0);
    emit viewer.transport()->trimInClicked();
    // The out was unset, so setting only the in fills it with the end of the take, 10 s.
    QCOMPARE(qMakePair(viewer.trimIn(), viewer.trimOut()), qMakePair(3.0, 10.0));
    viewer.seekTo(6.0);
    emit viewer.transport()->trimOutClicked();
    QCOMPARE(qMakePair(viewer.trimIn(), viewer.trimOut()), qMakePair(3.0, 6.0));
    QCOMPARE(viewer.timeline()->trimRange(), qMakePair(3.0, 6.0));
    // An out before the in: the whole clip again.
    viewer.seekTo(2.0);
    emit viewer.transport()->trimOutClicked();
    QCOMPARE(qMakePair(viewer.trimIn(), viewer.trimOut()), qMakePair(-1.0, -1.0));
    QCOMPARE(viewer.timeline()->trimRange(), qMakePair(-1.0, -1.0));
    QCOMPARE(trims.count(), 3);
    // The signal carries the pair that was asked for, in 3 and out 2, although the range kept is
    // -1 and -1. A receiver that needs the range in force has to ask the viewer.
    QCOMPARE(trims.at(2), (QList<QVariant>{3.0, 2.0}));
}

// The inspector's header says what an export holds, and follows every change
// of the trim, the lanes and the title.
void SessionViewerLanesTest::clipSummaryFollowsTheTake()
{
    QTemporaryDir root;
    SessionViewer viewer;
    const QString dir = root.filePath("20240501_093000");
    // The folder's name is chosen for its form: date and time are read from it for the title
    // expected below.
    QVERIFY(open(viewer, dir, everyKind()));
    stage::StageControlPanel *panel = viewer.inspector();
    QLabel *trim = named<QLabel>(panel, "Trim");
    QLabel *output = named<QLabel>(panel, "Output shape and quality");
    QLabel *edits = named<QLabel>(panel, "Timeline edits");
    QVERIFY(trim && output && edits);

    QCOMPARE(trim->text(), QStringLiteral("Whole clip · 0:10"));
    QCOMPARE(output->text(), QStringLiteral("Original 160×120"));
    // The annotation moment is in the project but has no part in this line.
    QCOMPARE(edits->text(), QStringLiteral("1 zoom · 1 blur · 1 camera · 1 iPhone · 1 text"));
    // The header's title: without one of its own the take is named after
    // its folder's time.
    QWidget *header = panel->findChild<QWidget *>(QStringLiteral("contextTitle"));
    QVERIFY(header);
    // The tooltip is the title as plain text made rich: spaces come as
    // no-break spaces.
    const auto headerShows = [header](const QString &text) {
        QString tip = header->toolTip();
        tip.replace(QChar::Nbsp, QLatin1Char(' '));
        return tip.contains(text);
    };
    // Formatted with the system locale, so the expected month name fits whatever language the test
    // runs under.
    const QString started =
        QLocale::system().toString(QDateTime(QDate(2024, 5, 1), QTime(9, 30)), QStringLiteral("d MMM · HH:mm"));
    QVERIFY2(headerShows(started), qPrintable(started));
    viewer.setClipTitle(QStringLiteral("Quarterly review"));
    QVERIFY(headerShows(QStringLiteral("Quarterly review")));

    viewer.setTrimRange(2.0, 6.5, true);
    // Times are cut to whole seconds, not rounded: 6.5 s shows as 0:06 and the 4.5 s kept as 0:04.
    QCOMPARE(trim->text(), QStringLiteral("0:02 → 0:06 · exports 0:04"));
    QCOMPARE(viewer.trimRangeLabel(), trim->text());
    // A trim that keeps the whole take within 0.05 s is the whole clip.
    viewer.setTrimRange(0.0, 9.97, true);
    QCOMPARE(trim->text(), QStringLiteral("Whole clip · 0:10"));

    viewer.onLaneSegmentDeleted(2, 0);
    // A kind with no entries left disappears from the line instead of showing a zero.
    QCOMPARE(edits->text(), QStringLiteral("1 zoom · 1 camera · 1 iPhone · 1 text"));
    viewer.seekTo(5.0);
    // The result is the new zoom's index, negative if none was added. The playhead at 5 s is clear
    // of the existing zoom at 1–3 s, and the second zoom also brings out the plural.
    QVERIFY(viewer.insertZoomAtPlayhead(5.0) >= 0);
    QCOMPARE(edits->text(), QStringLiteral("2 zooms · 1 camera · 1 iPhone · 1 text"));
}

// A plain take's first hand edit makes it a smart project, so the banner just
// added is drawn in the preview and in an export, and stays so on reopening.
void SessionViewerLanesTest::handEditMakesAPlainTakeSmart()
{
    QTemporaryDir root;
    SessionViewer viewer;
    const QString dir = plainTake(root.filePath("take"));
    QVERIFY(!dir.isEmpty());
    viewer.loadSession(dir);
    QVERIFY(viewer.isCompositeMounted());
    // The composite is mounted although the take is not yet a smart project, so the flag checked
    // after the banner is added can only have come from that edit.
    QVERIFY(!viewer.project().smartCapture);
    viewer.inspector();
    viewer.seekTo(2.0);
    viewer.onAddTextBanner();
    QCOMPARE(viewer.project().captions.size(), 1);
    QVERIFY(viewer.project().smartCapture);
    // The file does not exist until the delayed save runs, so its existence is waited for first
    // and only then is it parsed for the flag.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir + "/project.json"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(readJsonByPython(dir + "/project.json").value("smartCapture").toBool(), 30000);
    // An inspector card's change keeps it so.
    emit viewer.inspector()->changed();
    QVERIFY(viewer.project().smartCapture);

    // A second viewer knows only what is on the disk, so it shows that the flag and the banner
    // were saved and not merely held by the first.
    SessionViewer reopened;
    reopened.loadSession(dir);
    QVERIFY(reopened.isProjectMounted());
    QVERIFY(reopened.project().smartCapture);
    QCOMPARE(reopened.project().captions.size(), 1);
}

// The class with `Q_OBJECT` is defined in this source file and not in a header, so its moc code
// has to be included here, after the class.
VELMARINTH_TEST_MAIN(SessionViewerLanesTest)
#include "tst_session_viewer_lanes.moc"
