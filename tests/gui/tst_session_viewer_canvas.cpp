// Editing on the video over real take folders, offscreen: the hit tests and
// their order, the camera bubble, iPhone layer, blur and caption drags with
// their snapping (project.json read back by Python), Escape in the middle of
// a drag (the file compared byte for byte), the section a press or a lane
// click selects, the annotate tool under a zoom, the overlay's cache key, a
// click on the composite's empty picture, the keyboard and the preview's
// refresh throttle on a stepped clock.
#include "foundation/AppPaths.h"
#include "gui/SessionViewer.h"
#include "gui/SnapshotAnnotator.h"
#include "gui/TimelineBar.h"
#include "media/NormRectGeometry.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/SmartComposite.h"
#include "stage/CompositorPreview.h"
#include "stage/StageControlPanel.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cmath>

using namespace velmarinth;
using velmarinth::test::readJsonByPython;
using velmarinth::test::runProcess;
using velmarinth::test::writeJson;

namespace {

// Builds the event by hand and delivers it with sendEvent, which returns after the widget has
// handled it, so a test can check the outcome on its next line. `button` is the one that changed;
// `buttons` are those down after the event.
void mouse(QWidget *w, QEvent::Type type, const QPointF &pos, Qt::MouseButton button, Qt::MouseButtons buttons,
           Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    QMouseEvent event(type, pos, w->mapToGlobal(pos), button, buttons, mods);
    QApplication::sendEvent(w, &event);
}

void press(QWidget *w, const QPointF &p, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    mouse(w, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton, mods);
}

// In Qt a move is caused by no button, so the held one goes into `buttons` alone. With
// Qt::NoButton there as well the widget would see a hover, which is what hoverCursorsAndTooltip
// sends.
void moveHeld(QWidget *w, const QPointF &p, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    mouse(w, QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton, mods);
}

// The left button is named as the cause but is no longer among those held, as Qt reports a real
// release.
void release(QWidget *w, const QPointF &p, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    mouse(w, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton, mods);
}

// Press, moves in steps to `to` (the button held), no release.
void dragTo(QWidget *w, const QPointF &from, const QPointF &to, Qt::KeyboardModifiers mods = Qt::NoModifier,
            int steps = 6)
{
    press(w, from, mods);
    // The cast keeps i / steps from being an integer division, which would give 0 until the last
    // step. With 6 steps from x = 100 to x = 160 the moves land on 110, 120 and so on, and the
    // last one on `to` itself.
    for (int i = 1; i <= steps; ++i)
        moveHeld(w, from + (to - from) * (double(i) / steps), mods);
}

// Caption times are seconds, unlike those of blur() below, which are milliseconds: banner(text, 0,
// 10) lasts the whole take, while blur(0, 10, ...) would last a hundredth of a second.
recording::CaptionItem banner(const QString &text, double start, double end)
{
    recording::CaptionItem c;
    c.text = text;
    c.tStart = start;
    c.tEnd = end;
    return c;
}

// x and y are the top-left corner, as fractions of the picture. With the default size, blur(0,
// 10000, 0.1, 0.1) covers 0.1 to 0.3 each way and has its centre at 0.2; several tests count on
// that.
recording::BlurItem blur(qint64 start, qint64 end, double x, double y, double w = 0.2, double h = 0.2)
{
    recording::BlurItem b;
    b.startMs = start;
    b.endMs = end;
    b.x = x;
    b.y = y;
    b.w = w;
    b.h = h;
    return b;
}

// The geometry is that of the clip initTestCase() makes, 160 by 120; change the two together.
recording::SmartProject baseProject()
{
    recording::SmartProject p;
    p.smartCapture = true;
    p.captionsEnabled = true;
    p.geometry.videoW = 160;
    p.geometry.videoH = 120;
    return p;
}

// Takes the project by value and returns the changed copy, so that these helpers can be nested:
// withIphone(withCamera(baseProject()), ...). The track's name has to be one of the files open()
// puts into the take folder.
recording::SmartProject withCamera(recording::SmartProject p)
{
    p.camera.enabled = true;
    p.camera.track = QStringLiteral("camera.mp4");
    p.camera.size = 0.15;
    p.camera.layout = recording::CameraLayout::BottomRight;
    return p;
}

// cx and cy are the layer's centre and size its width, as fractions of the picture: a centre at
// 0.8 with size 0.4 reaches from 0.6 to 1.0 across.
recording::SmartProject withIphone(recording::SmartProject p, double cx, double cy, double size)
{
    p.iphone.enabled = true;
    p.iphone.path = QStringLiteral("phone.mp4");
    p.iphone.cx = cx;
    p.iphone.cy = cy;
    p.iphone.size = size;
    return p;
}

// Reads the file raw, without parsing it, so that a rewrite with the same meaning but another
// order or spacing still shows as a difference.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Qt Test runs init() and cleanup() around every test and every data row, so each starts with a
// new viewer and an empty root folder. The generated clip and the take counter are shared by the
// whole run. Most tests go the same way: open() a take, send mouse or key events, look at the
// viewer's state, then read the file through savedProject().
class SessionViewerCanvasTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void hitOrder();
    void blurHitsAndOutline();
    void cameraVisibilityGate_data();
    void cameraVisibilityGate();
    void cameraJitterSelectsWithoutSaving();
    void cameraDropsOnPresetsOrStaysFree_data();
    void cameraDropsOnPresetsOrStaysFree();
    void cameraResizeStopsAtHalfTheWidth();
    void iphoneResizeKeepsCornerAndShape_data();
    void iphoneResizeKeepsCornerAndShape();
    void blurMoveSnapsToTheCentreLines();
    void escapeMidDragLeavesTheFile_data();
    void escapeMidDragLeavesTheFile();
    void captionDrops_data();
    void captionDrops();
    void sectionFromPressesAndLanes();
    void typedTextIsKeptBefore_data();
    void typedTextIsKeptBefore();
    void hoverCursorsAndTooltip();
    void inspectorAnnotateRequests();
    void annotateUnderZoom();
    void undoingAMomentMovesToTheNext();
    void overlayKeyFollowsTheStroke();
    void clickOnEmptyPicturePins();
    void escapeLayersAndShortcutOverride();
    void keyTable();
    void nudges();
    void throttleOnASteppedClock();

private:
    // Opens `project` as a take of its own; the viewer is shown and its
    // picture laid out.
    bool open(const recording::SmartProject &project, double playhead = 2.0);
    // A place in the picture, given as fractions, in the coordinates that the mouse helpers send
    // to host().
    QPointF at(double nx, double ny) const;
    QWidget *host() const { return m_viewer->compositorHost(); }
    QRectF area() const { return m_viewer->compositor()->videoRect(); }
    QString projectFile() const { return m_dir + "/project.json"; }
    QJsonObject savedProject();

    // Holds the generated clip and lives as long as the test object, unlike m_root, which is
    // replaced for every test.
    QTemporaryDir m_templates;
    QString m_mp4;
    // Declared before m_viewer: members are destroyed in reverse order, so the viewer goes before
    // the folder its take lies in, as in cleanup().
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<SessionViewer> m_viewer;
    // The folder of the take opened last. A second open() in the same test moves it on, and
    // projectFile() with it.
    QString m_dir;
    // Counts on across tests and is not reset, so two takes opened in one test get folders of
    // their own under the same root.
    int m_takes = 0;
};

void SessionViewerCanvasTest::initTestCase()
{
    QVERIFY(m_templates.isValid());
    m_mp4 = m_templates.filePath("take.mp4");
    QByteArray output;
    // Makes ten seconds at 10 frames a second. Both numbers are relied on further down: a frame
    // step is 0.1 s in keyTable() and nudges(), and open() writes a duration of 10. The "file:"
    // prefix makes ffmpeg take the rest as a plain path, even if it contains a colon.
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=s=160x120:r=10:d=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                               "yuv420p", "file:" + m_mp4},
                              &output, 120000);
    QVERIFY2(rc == 0, output.constData());
}

void SessionViewerCanvasTest::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_viewer = std::make_unique<SessionViewer>();
    // The tests measure in pixels as well as in fractions, so the window needs a size at which a
    // few pixels are a small part of the picture; open() insists on a picture at least 100 px
    // wide.
    m_viewer->resize(1100, 760);
    m_viewer->show();
}

void SessionViewerCanvasTest::cleanup()
{
    // The viewer goes first, while the folder of its take still exists; in the other order the
    // take would be deleted under an open session.
    m_viewer.reset();
    m_root.reset();
}

// Builds a complete take folder, loads it, seeks and waits for the layout. Returns false at the
// first step that fails, so every caller wraps it in QVERIFY; the rectangles read afterwards mean
// something only if it returned true.
bool SessionViewerCanvasTest::open(const recording::SmartProject &project, double playhead)
{
    m_dir = m_root->filePath(QStringLiteral("take%1").arg(++m_takes));
    if (!QDir().mkpath(m_dir))
        return false;
    // One clip plays all three parts. The camera and phone files are there even when the project
    // uses neither, and their names must match those set in withCamera() and withIphone().
    for (const char *name : {"recording.mp4", "camera.mp4", "phone.mp4"})
        if (!QFile::copy(m_mp4, m_dir + "/" + name))
            return false;
    // Works on a copy to fill in what every take needs, the screen source and the duration, so a
    // test's own project can leave both out. A duration set by the test would be overwritten.
    recording::SmartProject p = project;
    p.sources.screen = "recording.mp4";
    p.duration = 10.0;
    if (!recording::saveProject(m_dir, p))
        return false;
    writeJson(m_dir + "/session.json", {{"format", "project"}, {"project_path", "project.json"}, {"duration", 10.0}});
    m_viewer->loadSession(m_dir);
    // Without a mounted composite there is no picture to wait for: failing here saves the 20
    // seconds of the loop below.
    if (!m_viewer->isCompositeMounted())
        return false;
    m_viewer->onSeek(playhead);
    QElapsedTimer waited;
    waited.start();
    // The picture gets its rectangle only once events are processed, so qWait lets the event loop
    // run in steps of 20 ms. A width under 100 px counts as not laid out yet. The same test after
    // the loop turns a timeout into false.
    while (area().width() < 100 && waited.elapsed() < 20000)
        QTest::qWait(20);
    return area().width() >= 100;
}

QPointF SessionViewerCanvasTest::at(double nx, double ny) const
{
    const QRectF a = area();
    // With a picture at x = 10 that is 800 px wide, nx = 0.3 gives 10 + 0.3 * 800 = 250.
    return {a.x() + nx * a.width(), a.y() + ny * a.height()};
}

// Ends the take, so it belongs at the end of a test: whatever is still needed from the viewer,
// such as the picture's height in captionDrops(), has to be read before the call. Another take can
// be opened afterwards.
QJsonObject SessionViewerCanvasTest::savedProject()
{
    // Unloading writes a pending save at once.
    m_viewer->unloadSession();
    return readJsonByPython(projectFile());
}

// --- hit tests ------------------------------------------------------------------------------

void SessionViewerCanvasTest::hitOrder()
{
    // The iPhone layer reaches under the camera bubble at the bottom right.
    QVERIFY(open(withIphone(withCamera(baseProject()), 0.8, 0.6, 0.4)));
    const QRectF camera = m_viewer->cameraOverlayRect();
    const QRectF phone = m_viewer->iphoneOverlayRect();
    QVERIFY(!camera.isEmpty());
    QVERIFY(!phone.isEmpty());
    const QPointF both = camera.center();
    // The overlap is what the test rests on: if the two did not share this point, the press below
    // would say nothing about their order.
    QVERIFY(phone.contains(both));

    // Starts as true so that the false expected after the first call can only come from the call
    // itself.
    bool resize = true;
    QVERIFY(m_viewer->pointOnCamera(both, &resize));
    QVERIFY(!resize);
    QVERIFY(m_viewer->pointOnCamera(camera.bottomRight(), &resize));
    QVERIFY(resize);
    QVERIFY(m_viewer->pointOnIphone(QPointF(phone.right() - 2, phone.bottom() - 2), &resize));
    QVERIFY(resize);
    // The point lies 3 px left of the phone's edge and 20 px below its top, and still hits the
    // body. Six pixels out, as checked next, is a miss, so the margin around the layer ends
    // somewhere between the two.
    QVERIFY(m_viewer->pointOnIphone(phone.adjusted(-3, 0, 0, 0).topLeft() + QPointF(0, 20), &resize));
    QVERIFY(!resize);
    QVERIFY(!m_viewer->pointOnIphone(phone.topLeft() + QPointF(-6, 20), &resize));

    // A press where both lie picks the camera bubble.
    press(host(), both);
    release(host(), both);
    QVERIFY(m_viewer->cameraBubbleSelected());
    QVERIFY(!m_viewer->iphoneLayerSelected());
    // The section numbers used throughout: 3 is the camera, 4 the iPhone layer, 5 zoom, 6 blur, 8
    // sound, 9 marks and 0 no section. The inspector's openObject() uses the same numbers and has
    // to agree.
    QCOMPARE(m_viewer->currentContext(), 3);
    QCOMPARE(m_viewer->inspector()->openObject(), 3);

    // Where only the phone lies, the phone.
    const QPointF phoneOnly(phone.left() + 10, phone.top() + 10);
    // Makes sure the press below can reach nothing but the phone; inside the bubble the camera
    // would take it.
    QVERIFY(!camera.contains(phoneOnly));
    press(host(), phoneOnly);
    release(host(), phoneOnly);
    QVERIFY(m_viewer->iphoneLayerSelected());
    QVERIFY(!m_viewer->cameraBubbleSelected());
    QCOMPARE(m_viewer->currentContext(), 4);
    const stage::CompositorPreview::Overlays o = m_viewer->compositor()->overlays();
    // The iPhone layer is outlined through the selection fields of the overlays, the camera bubble
    // and the blurs through the region fields.
    QVERIFY(o.selectionShown);
    QCOMPARE(o.selectionRect, phone);
    // The corner radius follows the shorter side: a phone shown at 100 by 200 px gets 4.5 px.
    QCOMPARE(o.selectionRadius, 0.045 * std::min(phone.width(), phone.height()));
}

void SessionViewerCanvasTest::blurHitsAndOutline()
{
    recording::SmartProject p = baseProject();
    // The first two cover 0.1 to 0.3 and 0.2 to 0.4, so they share the square from 0.2 to 0.3,
    // where 0.25 lies; 0.12 is in the first alone. The third lies apart and is active from 5 s to
    // 6 s.
    p.blurs << blur(0, 10000, 0.10, 0.10) << blur(0, 10000, 0.20, 0.20) << blur(5000, 6000, 0.60, 0.10);
    QVERIFY(open(p, 2.0));
    // Starts at a value that is neither 0 (the blur's body) nor -1 (no hit), so both results below
    // are seen to be written by the call.
    int handle = 7;
    // Where the first two overlap, the later one (drawn on top) wins.
    QCOMPARE(m_viewer->pointOnBlur(at(0.25, 0.25), &handle), 1);
    QCOMPARE(handle, 0);
    QCOMPARE(m_viewer->pointOnBlur(at(0.12, 0.12), &handle), 0);
    // The third is not active at 2 s: nothing to hit.
    QCOMPARE(m_viewer->pointOnBlur(at(0.7, 0.2), &handle), -1);
    QCOMPARE(handle, -1);

    // Selected, the first blur comes first, with its handles.
    press(host(), at(0.12, 0.12));
    release(host(), at(0.12, 0.12));
    QCOMPARE(m_viewer->selectedBlur(), 0);
    QCOMPARE(m_viewer->currentContext(), 6);
    // The same point gave blur 1 before the press: a selected blur is tried ahead of the drawing
    // order, so that it can be grabbed where another covers it.
    QCOMPARE(m_viewer->pointOnBlur(at(0.25, 0.25), &handle), 0);
    QCOMPARE(handle, 0);
    const QRectF r = m_viewer->blurOverlayRect(0);
    QCOMPARE(m_viewer->pointOnBlur(r.bottomRight(), &handle), 0);
    QCOMPARE(handle, int(RectHandle::BottomRight));
    QCOMPARE(m_viewer->pointOnBlur(QPointF(r.center().x(), r.top()), &handle), 0);
    QCOMPARE(handle, int(RectHandle::Top));
    stage::CompositorPreview::Overlays o = m_viewer->compositor()->overlays();
    QVERIFY(o.regionShown);
    QCOMPARE(o.regionRect, r);
    // Eight bits, all set. The camera bubble, by contrast, shows a single one, 16.
    QCOMPARE(o.regionHandleMask, 0xFF);
    QVERIFY(!o.regionDashed);

    // The inactive blur selected on the timeline: outlined without handles,
    // dashed, and not grabbed on the picture.
    m_viewer->timeline()->selectAndReveal(EditObjectKind::Blur, 2);
    QCOMPARE(m_viewer->selectedBlur(), 2);
    // overlays() was copied into `o`, so it has to be fetched again after every change; the old
    // copy would still show the first blur.
    o = m_viewer->compositor()->overlays();
    QVERIFY(o.regionShown);
    QCOMPARE(o.regionHandleMask, 0);
    QVERIFY(o.regionDashed);
    // Being selected is not enough for a hit: the blur must also be active at the playhead, which
    // is still at 2 s.
    QCOMPARE(m_viewer->pointOnBlur(at(0.7, 0.2), &handle), -1);
    // Its time comes: handles again, as the playhead moves.
    m_viewer->onSeek(5.5);
    o = m_viewer->compositor()->overlays();
    QCOMPARE(o.regionHandleMask, 0xFF);
    QVERIFY(!o.regionDashed);
    QCOMPARE(m_viewer->pointOnBlur(at(0.7, 0.2), &handle), 2);
    // Whole milliseconds, truncated: 6.0009 s is still 6000 ms.
    m_viewer->onSeek(6.0009);
    // The end belongs to the blur: 6.0009 s truncates to 6000 ms, which equals endMs and still
    // counts as active.
    QVERIFY(m_viewer->blurActiveAtPlayhead(2));
    m_viewer->onSeek(6.0011);
    // 6.0011 s truncates to 6001 ms, one past the end.
    QVERIFY(!m_viewer->blurActiveAtPlayhead(2));
}

void SessionViewerCanvasTest::cameraVisibilityGate_data()
{
    QTest::addColumn<double>("visibility");
    QTest::addColumn<bool>("hit");
    QTest::newRow("0.04 hidden") << 0.04 << false;
    // Just over 0.05: the preview may move the playhead by a millisecond.
    QTest::newRow("0.05 shown") << 0.052 << true;
    QTest::newRow("whole") << 1.0 << true;
}

// Builds a composite of its own from the same project to find the moment at which the bubble has
// the wanted visibility, opens the take there and checks that the hit test agrees with the
// threshold of 0.05.
void SessionViewerCanvasTest::cameraVisibilityGate()
{
    QFETCH(double, visibility);
    QFETCH(bool, hit);
    // A camera moment hiding the bubble from 3 s with a slow 4 s ease: find
    // the time where the composite reports the wanted visibility.
    recording::SmartProject p = withCamera(baseProject());
    recording::CameraSpan hidden;
    hidden.start = 3000;
    hidden.end = 10000;
    hidden.mode = QStringLiteral("hidden");
    hidden.easeMs = 4000;
    p.camera.spans << hidden;
    // The composite takes its project by move; the copy leaves `p` intact for open() further down.
    recording::SmartProject geometry = p;
    const recording::SmartComposite composite(std::move(geometry), {});
    double t = 2.0;
    // Visibility falls from 1 to 0 across the ease: bisect for the value.
    double lo = 2.0;
    double hi = 6.9;
    // Sixty halvings of the 4.9 s range go below what a double can tell apart, so the loop needs
    // no tolerance. It relies on the visibility not rising again between lo and hi.
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        // Despite its name the function returns how visible the bubble is: 1 when whole, 0 when
        // hidden. A value above the target means the moment sought is later, so the lower bound
        // moves up.
        if (composite.cameraHiddenAt(mid) > visibility)
            lo = mid;
        else
            hi = mid;
    }
    // lo ends on the side that is a little more visible than asked, hi on the other, so rounding
    // cannot carry the result over the wanted value. The whole bubble is simply taken at 1 s,
    // before the moment starts.
    t = visibility >= 1.0 ? 1.0 : (hit ? lo : hi);
    if (visibility < 1.0)
        QVERIFY2(std::abs(composite.cameraHiddenAt(t) - visibility) < 0.001,
                 qPrintable(QString::number(composite.cameraHiddenAt(t))));
    QVERIFY(open(p, t));
    // Asks for the position the viewer really stands at, not for `t`, because the seek may have
    // shifted it slightly. If that shift crossed 0.05 the test stops here and does not blame the
    // hit test.
    const double shown = composite.cameraHiddenAt(m_viewer->playbackPosition());
    QVERIFY2(hit ? shown >= 0.05 : shown < 0.05, qPrintable(QString::number(shown)));
    const QRectF r = m_viewer->cameraOverlayRect();
    // A nearly hidden bubble still has a rectangle, so a miss below comes from the visibility and
    // not from an empty rectangle.
    QVERIFY(!r.isEmpty());
    bool resize = false;
    QCOMPARE(m_viewer->pointOnCamera(r.center(), &resize), hit);
}

// --- camera drags ------------------------------------------------------------------------------

void SessionViewerCanvasTest::cameraJitterSelectsWithoutSaving()
{
    QVERIFY(open(withCamera(baseProject())));
    // Read after open(), so that the comparison starts from the file as it is once the take has
    // been loaded.
    const QByteArray before = fileBytes(projectFile());
    QSignalSpy saves(m_viewer.get(), &SessionViewer::projectSaved);
    const QRectF r = m_viewer->cameraOverlayRect();
    const QPointF c = r.center();
    press(host(), c);
    moveHeld(host(), c + QPointF(2, 1)); // Manhattan 3: below the drag threshold
    // Also 3 px from the press, though 4 px from the previous move: the distance is taken from
    // where the button went down, so small moves do not add up to a drag.
    moveHeld(host(), c + QPointF(-1, 2));
    release(host(), c + QPointF(-1, 2));
    QVERIFY(m_viewer->cameraBubbleSelected());
    QCOMPARE(m_viewer->currentContext(), 3);
    QCOMPARE(m_viewer->inspector()->openObject(), 3);
    // -1 means that the bubble has no position of its own and follows its named layout. The jitter
    // must not turn that into a fixed centre.
    QCOMPARE(m_viewer->project().camera.cx, -1.0);
    QCOMPARE(m_viewer->cameraOverlayRect(), r);
    const stage::CompositorPreview::Overlays o = m_viewer->compositor()->overlays();
    QVERIFY(o.regionShown);
    QCOMPARE(o.regionHandleMask, 16);
    QCOMPARE(o.regionRect, r);
    // Unloading would write a save still waiting, so no saves and an unchanged file after it also
    // rule out one that was merely pending.
    m_viewer->unloadSession();
    QCOMPARE(saves.count(), 0);
    QCOMPARE(fileBytes(projectFile()), before);
}

void SessionViewerCanvasTest::cameraDropsOnPresetsOrStaysFree_data()
{
    QTest::addColumn<double>("toX"); // where the bubble's centre is dropped
    QTest::addColumn<double>("toY");
    QTest::addColumn<bool>("alt");
    QTest::addColumn<QString>("layout"); // stored layout; empty: a free centre
    // The two numbers show roughly where the corner lies. In the preset rows and the Alt row the
    // real target is computed from the preset's rectangle; only "between presets" uses them as
    // they stand.
    QTest::newRow("top-left preset") << 0.10 << 0.14 << false << "tl";
    QTest::newRow("bottom-right preset") << 0.90 << 0.86 << false << "br";
    QTest::newRow("between presets") << 0.30 << 0.30 << false << "";
    // Dropped at the same spot as the first row, but with Alt: the centre is stored as it is and
    // no preset is taken.
    QTest::newRow("top-left with Alt") << 0.10 << 0.14 << true << "";
}

void SessionViewerCanvasTest::cameraDropsOnPresetsOrStaysFree()
{
    QFETCH(double, toX);
    QFETCH(double, toY);
    QFETCH(bool, alt);
    QFETCH(QString, layout);
    // The bubble starts in the corner opposite the one it is taken to.
    recording::SmartProject p = withCamera(baseProject());
    // withCamera() puts the bubble at the bottom right. Left there, the "br" row would start at
    // its own goal and prove nothing.
    if (layout == "br")
        p.camera.layout = recording::CameraLayout::TopLeft;
    QVERIFY(open(p));
    const QRectF r = m_viewer->cameraOverlayRect();
    const Qt::KeyboardModifiers mods = alt ? Qt::AltModifier : Qt::NoModifier;
    // Grab the bubble's centre and drop it a few pixels off the preset's
    // own centre, which lies a margin inside the corner.
    const recording::RectN preset = recording::cameraCornerRect(
        recording::cameraLayoutFromString(layout.isEmpty() ? QStringLiteral("tl") : layout),
        r.width() / area().width(), r.height() / area().height());
    QPointF target = at(toX, toY);
    // The target is 2 px right of the preset's centre and 3 px above it. Dividing by the picture's
    // size turns the pixels into fractions: 2 px of 800 are 0.0025.
    if (!layout.isEmpty() || alt)
        target = at(preset.x + preset.w / 2 + 2.0 / area().width(), preset.y + preset.h / 2 - 3.0 / area().height());
    dragTo(host(), r.center(), target, mods);
    // Read while the button is still down, since the release clears the guides. -1 stands for no
    // guide.
    const stage::CompositorPreview::Overlays o = m_viewer->compositor()->overlays();
    if (layout.isEmpty()) {
        QCOMPARE(o.guideX, -1.0);
        QCOMPARE(o.guideY, -1.0);
    } else {
        QVERIFY(o.guideX >= 0);
        QVERIFY(o.guideY >= 0);
    }
    // Set up between the last move and the release, so the single signal counted is the one the
    // release sends.
    QSignalSpy features(m_viewer.get(), &SessionViewer::featureUsed);
    release(host(), target, mods);
    QCOMPARE(features.count(), 1);
    QCOMPARE(features.first().first().toString(), QStringLiteral("camera_bubble_drag"));
    QCOMPARE(m_viewer->compositor()->overlays().guideX, -1.0);

    const QJsonObject camera = savedProject().value("camera").toObject();
    if (layout.isEmpty()) {
        // A missing key reads as -1 here, so this fails both when the centre was left out and when
        // it was written as -1.
        QVERIFY(camera.value("cx").toDouble(-1) >= 0);
        QVERIFY(camera.value("cy").toDouble(-1) >= 0);
        // The Alt row was dropped at the computed spot and not at toX and toY, so only the other
        // free row can be compared with them.
        if (!alt) {
            QVERIFY(std::abs(camera.value("cx").toDouble() - toX) < 0.02);
            QVERIFY(std::abs(camera.value("cy").toDouble() - toY) < 0.02);
        }
    } else {
        QCOMPARE(camera.value("layout").toString(), layout);
        // No position of its own (written as -1 or left out).
        QCOMPARE(camera.value("cx").toDouble(-1), -1.0);
        QCOMPARE(camera.value("cy").toDouble(-1), -1.0);
    }
}

void SessionViewerCanvasTest::cameraResizeStopsAtHalfTheWidth()
{
    // Placed near the top left, so that growing never meets the frame.
    recording::SmartProject p = withCamera(baseProject());
    // The bubble is 0.15 wide, so its left edge lies at 0.2 - 0.075 = 0.125; grown to half the
    // width from there it reaches 0.625.
    p.camera.cx = 0.2;
    p.camera.cy = 0.2;
    QVERIFY(open(p));
    // From the corner towards the left first: never below 5 %.
    QRectF r = m_viewer->cameraOverlayRect();
    // One pixel from the opposite corner would ask for a bubble one pixel wide, far below the
    // lower limit.
    dragTo(host(), r.bottomRight(), r.topLeft() + QPointF(1, 1));
    // The project in memory follows the drag, so the limit can be checked before the button is
    // released.
    QCOMPARE(m_viewer->project().camera.size, 0.05);
    release(host(), r.topLeft() + QPointF(1, 1));
    // Then far to the right: never above half the width.
    m_viewer->onSeek(2.0);
    // The bubble has shrunk, so the old bottom-right corner is no longer on it; a press there
    // would miss the handle.
    r = m_viewer->cameraOverlayRect();
    QVERIFY(!r.isEmpty());
    // A pull of a whole picture width, well beyond what the upper limit of 0.5 allows.
    dragTo(host(), r.bottomRight(), r.bottomRight() + QPointF(area().width(), 0));
    QCOMPARE(m_viewer->project().camera.size, 0.5);
    // The top-left corner stays where it was.
    const QRectF grown = m_viewer->cameraOverlayRect();
    QVERIFY(std::abs(grown.left() - r.left()) < 1.0);
    QVERIFY(std::abs(grown.top() - r.top()) < 1.0);
    QVERIFY(std::abs(grown.width() - area().width() / 2) < 1.0);
    release(host(), r.bottomRight() + QPointF(area().width(), 0));
    QCOMPARE(savedProject().value("camera").toObject().value("size").toDouble(), 0.5);
}

// --- iPhone ------------------------------------------------------------------------------------------

void SessionViewerCanvasTest::iphoneResizeKeepsCornerAndShape_data()
{
    QTest::addColumn<double>("dragBy"); // px added to the press rectangle's width (negative: narrower)
    QTest::addColumn<double>("size");   // expected, as a fraction of the width; -1: by pixels below
    QTest::newRow("far left: 40 px or 5 %") << -2000.0 << -1.0;
    QTest::newRow("far right: 90 %") << 4000.0 << 0.9;
    // Zero tells the test to work out the size from the pointer. The corner is pressed 2 px inside
    // the edge, so 40 px of movement make the phone 38 px wider.
    QTest::newRow("a little wider") << 40.0 << 0.0;
}

void SessionViewerCanvasTest::iphoneResizeKeepsCornerAndShape()
{
    QFETCH(double, dragBy);
    QFETCH(double, size);
    QVERIFY(open(withIphone(baseProject(), 0.3, 0.45, 0.25)));
    const QRectF was = m_viewer->iphoneOverlayRect();
    QVERIFY(!was.isEmpty());
    // Two pixels inside the corner, where hitOrder() shows the layer answering with a resize.
    const QPointF corner(was.right() - 2, was.bottom() - 2);
    dragTo(host(), corner, corner + QPointF(dragBy, 0));
    const QRectF now = m_viewer->iphoneOverlayRect();
    const double width = area().width();
    double wanted = size;
    // The larger of the two lower limits counts: on a picture 500 px wide 40 px are 0.08, which
    // beats 0.05; from 800 px upwards 5 % decides.
    if (size < 0)
        wanted = std::max(40.0 / width, 0.05);
    else if (size == 0)
        wanted = (corner.x() + dragBy - was.left()) / width;
    QVERIFY2(std::abs(m_viewer->project().iphone.size - wanted) < 1e-6,
             qPrintable(QString::number(m_viewer->project().iphone.size)));
    // A resized layer has a place of its own, so no named layout may be left over.
    QVERIFY(m_viewer->project().iphone.layout.isEmpty());
    // The top-left corner stays (unless the centre clamp at 0.98 bites) and
    // the shape is kept.
    if (size != 0.9) {
        QVERIFY2(std::abs(now.left() - was.left()) < 1.0, qPrintable(QString("%1 %2").arg(now.left()).arg(was.left())));
        QVERIFY(std::abs(now.top() - was.top()) < 1.5);
    }
    // (At 90 % a phone would be taller than the frame, which clips it.)
    if (size != 0.9)
        QVERIFY(std::abs(now.width() / now.height() - was.width() / was.height()) < 0.05);
    QSignalSpy features(m_viewer.get(), &SessionViewer::featureUsed);
    release(host(), corner + QPointF(dragBy, 0));
    QCOMPARE(features.count(), 1);
    QCOMPARE(features.first().first().toString(), QStringLiteral("iphone_layer"));
    const QJsonObject saved = savedProject();
    QVERIFY(std::abs(saved.value("iphone").toObject().value("size").toDouble() - wanted) < 1e-6);
}

// --- blurs ---------------------------------------------------------------------------------------------

void SessionViewerCanvasTest::blurMoveSnapsToTheCentreLines()
{
    recording::SmartProject p = baseProject();
    p.blurs << blur(0, 10000, 0.1, 0.1);
    QVERIFY(open(p));
    // Grab the middle and bring the blur's centre 3 px from the picture's.
    const QPointF grab = m_viewer->blurOverlayRect(0).center();
    // Three pixels off both centre lines, close enough for the snapping to pull the blur onto
    // them.
    const QPointF to = at(0.5, 0.5) + QPointF(3, -3);
    dragTo(host(), grab, to);
    stage::CompositorPreview::Overlays o = m_viewer->compositor()->overlays();
    // The guides are given in pixels of the host, while the blur's own x and y are fractions of
    // the picture.
    QVERIFY(std::abs(o.guideX - at(0.5, 0.5).x()) < 0.5);
    QVERIFY(std::abs(o.guideY - at(0.5, 0.5).y()) < 0.5);
    const recording::BlurItem &b = m_viewer->project().blurs.at(0);
    // The centre is snapped, not the corner: with a width of 0.2 the blur's x becomes 0.4, which
    // is also what the file must hold at the end.
    QVERIFY(std::abs(b.x + b.w / 2 - 0.5) < 1e-9);
    QVERIFY(std::abs(b.y + b.h / 2 - 0.5) < 1e-9);
    // With Alt the same place stays off the lines.
    moveHeld(host(), to, Qt::AltModifier);
    o = m_viewer->compositor()->overlays();
    QCOMPARE(o.guideX, -1.0);
    QCOMPARE(o.guideY, -1.0);
    // 0.1 is half the blur's width, so this is its centre. Unsnapped it lies 3 px off the middle,
    // more than the one pixel asked for.
    QVERIFY(std::abs(m_viewer->project().blurs.at(0).x + 0.1 - 0.5) > 1.0 / area().width());
    // Moves once more without Alt: the keys are looked at on every move, so the blur snaps again
    // and the release stores the snapped place.
    moveHeld(host(), to);
    release(host(), to);
    QCOMPARE(m_viewer->inspector()->selectionKind(), 2);
    const QJsonObject saved = savedProject().value("blurs").toArray().at(0).toObject();
    QVERIFY(std::abs(saved.value("x").toDouble() - 0.4) < 1e-9);
    QVERIFY(std::abs(saved.value("y").toDouble() - 0.4) < 1e-9);
}

void SessionViewerCanvasTest::escapeMidDragLeavesTheFile_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("camera") << "camera";
    QTest::newRow("iphone") << "iphone";
    QTest::newRow("blur") << "blur";
    QTest::newRow("caption") << "caption";
}

// Runs the same steps for the four kinds of object that can be dragged: take it by the middle,
// pull it away, press Escape, then let go. Neither the project in memory nor the file may keep
// anything of the drag.
void SessionViewerCanvasTest::escapeMidDragLeavesTheFile()
{
    QFETCH(QString, what);
    recording::SmartProject p = baseProject();
    if (what == "camera")
        p = withCamera(p);
    if (what == "iphone")
        p = withIphone(p, 0.3, 0.5, 0.25);
    if (what == "blur")
        p.blurs << blur(0, 10000, 0.1, 0.1);
    if (what == "caption")
        p.captions << banner("Hello", 0, 10);
    QVERIFY(open(p));
    const QByteArray before = fileBytes(projectFile());
    QRectF r;
    if (what == "camera")
        r = m_viewer->cameraOverlayRect();
    else if (what == "iphone")
        r = m_viewer->iphoneOverlayRect();
    else if (what == "blur")
        r = m_viewer->blurOverlayRect(0);
    else {
        recording::CaptionLayout layout;
        // The call is used to get the caption's layout. The point need not hit the text, as long
        // as the layout filled in is an active one.
        QVERIFY(m_viewer->pointOnTextBanner(at(0.5, 0.9), &layout) || layout.active);
        r = m_viewer->videoRectFromNorm(QRectF(layout.x, layout.y, layout.w, layout.h));
    }
    QVERIFY(!r.isEmpty());
    // A copy, not a reference: it has to keep the values from before the drag.
    const recording::SmartProject was = m_viewer->project();
    // Far beyond the jitter of a click, so the press becomes a drag; the next line makes sure of
    // it, as Escape would otherwise test something else.
    dragTo(host(), r.center(), r.center() + QPointF(-40, -30));
    QVERIFY(m_viewer->pictureDragActive());
    QTest::keyClick(m_viewer.get(), Qt::Key_Escape);
    QVERIFY(!m_viewer->pictureDragActive());
    // Put back in memory and on the picture, and the take stays open.
    QCOMPARE(m_viewer->project().camera.cx, was.camera.cx);
    QCOMPARE(m_viewer->project().iphone.cx, was.iphone.cx);
    // The other rows have no blur, and at(0) on an empty list is an error, so the check needs its
    // condition; so does the one for captions.
    if (what == "blur")
        QCOMPARE(m_viewer->project().blurs.at(0).x, was.blurs.at(0).x);
    if (what == "caption") {
        QCOMPARE(m_viewer->project().captions.at(0).cy, was.captions.at(0).cy);
        QCOMPARE(m_viewer->project().captions.at(0).position, was.captions.at(0).position);
    }
    // The drag uses up the Escape. Passed on, the key would go to the selection, the section or
    // the take, as escapeLayersAndShortcutOverride() walks through.
    QVERIFY(!m_viewer->sessionDir().isEmpty());
    QCOMPARE(m_viewer->compositor()->overlays().guideX, -1.0);
    // The release after Escape does nothing more.
    release(host(), r.center() + QPointF(-40, -30));
    // Flushes a save that might be waiting, so the bytes are compared only when nothing more can
    // be written.
    m_viewer->unloadSession();
    QCOMPARE(fileBytes(projectFile()), before);
}

// --- captions -------------------------------------------------------------------------------------------

void SessionViewerCanvasTest::captionDrops_data()
{
    QTest::addColumn<double>("toY"); // where the caption's centre is dropped (normalised); -2: the bottom line
    QTest::addColumn<bool>("alt");
    QTest::addColumn<QString>("position");
    QTest::addColumn<double>("cy"); // stored; -1 = named
    QTest::newRow("bottom line") << -2.0 << false << "bottom" << -1.0;
    // The named position stays at "top", where the caption began, and the stored cy carries the
    // real place. Only the bottom and centre lines have a name that replaces it.
    QTest::newRow("two-thirds line") << 2.0 / 3.0 << false << "top" << 2.0 / 3.0;
    QTest::newRow("centre") << 0.5 << false << "center" << -1.0;
    QTest::newRow("free with Alt") << 0.5 << true << "top" << 0.5;
}

void SessionViewerCanvasTest::captionDrops()
{
    QFETCH(double, toY);
    QFETCH(bool, alt);
    QFETCH(QString, position);
    QFETCH(double, cy);
    recording::SmartProject p = baseProject();
    recording::CaptionItem c = banner("Hello there", 0, 10);
    // None of the drops ends at the top, so every row has to move the caption.
    c.position = "top";
    p.captions << c;
    QVERIFY(open(p));
    recording::CaptionLayout layout;
    const QRectF strip = m_viewer->videoRectFromNorm(QRectF(0, 0, 1, 0.3));
    QVERIFY(m_viewer->pointOnTextBanner(strip.center(), &layout) || layout.active);
    const QRectF r = m_viewer->videoRectFromNorm(QRectF(layout.x, layout.y, layout.w, layout.h));
    QVERIFY(!r.isEmpty());
    // The bottom line is where the caption's lower edge sits at 0.94, so the centre depends on its
    // height: a caption 0.1 high is dropped at 0.94 - 0.05 = 0.89.
    const double y = toY < -1 ? 0.94 - layout.h / 2 : toY;
    // 3 px off the line, and 3 px off the centre line across.
    const QPointF to = at(0.5, y) + QPointF(3, 3);
    // Needed for the Alt row at the end, but read here: savedProject() unloads the take, and its
    // picture with it.
    const double pictureH = area().height();
    const Qt::KeyboardModifiers mods = alt ? Qt::AltModifier : Qt::NoModifier;
    dragTo(host(), r.center(), to, mods);
    QCOMPARE(m_viewer->selectedBanner(), 0);
    const stage::CompositorPreview::Overlays o = m_viewer->compositor()->overlays();
    QVERIFY(o.selectionShown);
    if (alt) {
        QCOMPARE(o.guideX, -1.0);
        QCOMPARE(o.guideY, -1.0);
    } else {
        QVERIFY(std::abs(o.guideX - at(0.5, 0).x()) < 0.5);
        QVERIFY(std::abs(o.guideY - at(0, y).y()) < 0.5);
    }
    release(host(), to, mods);
    const QJsonObject saved = savedProject().value("captions").toArray().at(0).toObject();
    QCOMPARE(saved.value("position").toString(), position);
    const double storedCy = saved.value("cy").toDouble(-1);
    // A negative cy expects a named place, stored without a centre. With Alt the 3 px offset
    // survives as a fraction: on a picture 600 px high 0.5 becomes 0.505. Snapped, the line's
    // exact value is stored.
    if (cy < 0)
        QCOMPARE(storedCy, -1.0);
    else if (alt)
        QVERIFY(std::abs(storedCy - (y + 3 / pictureH)) < 1e-6);
    else
        QVERIFY(std::abs(storedCy - cy) < 1e-9);
}

// --- sections --------------------------------------------------------------------------------------------

void SessionViewerCanvasTest::sectionFromPressesAndLanes()
{
    recording::SmartProject p = baseProject();
    // Neither blur is active at the playhead, 2 s, so the blur lane has nothing under it and must
    // fall back on the first one.
    p.blurs << blur(5000, 6000, 0.1, 0.1) << blur(7000, 8000, 0.6, 0.1);
    QVERIFY(open(p, 2.0));
    // The steps run in order on one take and each starts from what the one before left: drawing
    // turned on by the marks lane is what the zoom lane turns off, and the unknown lane has to
    // keep the camera's section.
    struct Step {
        const char *what;
        std::function<void()> act;
        int context;
        int selectedBlur;
        QString tool;
    };
    const QRectF a = area();
    const QList<Step> steps = {
        {"press on the picture", [&] { press(host(), at(0.5, 0.5)); release(host(), at(0.5, 0.5)); }, 1, -1, ""},
        {"press beside the picture",
         [&] {
             // The bars beside the picture lie left and right or above and below, depending on the
             // window's shape. More than 4 px free on the left means the middle of the left bar is
             // pressed, otherwise the middle of the top one.
             const QPointF beside = a.left() > 4 ? QPointF(a.left() / 2, a.center().y())
                                                 : QPointF(a.center().x(), a.top() / 2);
             press(host(), beside);
             release(host(), beside);
         },
         2, -1, ""},
        {"sound lane", [&] { m_viewer->onLaneClicked("sound"); }, 8, -1, ""},
        {"marks lane turns drawing on", [&] { m_viewer->onLaneClicked("marks"); }, 9, -1, "draw"},
        {"zoom lane turns it off", [&] { m_viewer->onLaneClicked("zoom"); }, 5, -1, ""},
        {"blur lane outside every blur picks the first", [&] { m_viewer->onLaneClicked("blur"); }, 6, 0, ""},
        {"camera lane", [&] { m_viewer->onLaneClicked("camera"); }, 3, -1, ""},
        {"an unknown lane changes nothing", [&] { m_viewer->onLaneClicked("nonsense"); }, 3, -1, ""},
    };
    for (const Step &step : steps) {
        step.act();
        // QVERIFY2 with the step's name is used because a plain comparison inside the loop would
        // not tell which step failed.
        QVERIFY2(m_viewer->currentContext() == step.context,
                 qPrintable(QString("%1: context %2").arg(step.what).arg(m_viewer->currentContext())));
        QVERIFY2(m_viewer->selectedBlur() == step.selectedBlur, step.what);
        QVERIFY2(m_viewer->annotateTool() == step.tool, step.what);
        QCOMPARE(m_viewer->inspector()->openObject(), step.context);
    }
    QVERIFY(m_viewer->cameraSection());

    // Without any blur, the blur lane opens the section with no object.
    recording::SmartProject none = baseProject();
    QVERIFY(open(none));
    m_viewer->onLaneClicked("blur");
    QCOMPARE(m_viewer->currentContext(), 6);
    QCOMPARE(m_viewer->selectedBlur(), -1);
    QCOMPARE(m_viewer->inspector()->openObjectIndex(), -1);
}

void SessionViewerCanvasTest::typedTextIsKeptBefore_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("a press on the empty picture") << "press";
    QTest::newRow("a lane's section") << "lane";
    QTest::newRow("Escape ending the selection") << "escape";
}

void SessionViewerCanvasTest::typedTextIsKeptBefore()
{
    QFETCH(QString, what);
    recording::SmartProject p = baseProject();
    p.captions << banner("Hello", 0, 10);
    QVERIFY(open(p));
    // Selecting the banner on the timeline also brings its text field into the inspector, where it
    // is looked up next.
    m_viewer->timeline()->selectSegment(EditObjectKind::TextBanner, 0, false);
    QCOMPARE(m_viewer->selectedBanner(), 0);
    QLineEdit *edit = nullptr;
    // The field is found by its accessible name, so a change of that name breaks the test at the
    // check below and not at a null pointer.
    for (QLineEdit *e : m_viewer->inspector()->findChildren<QLineEdit *>())
        if (e->accessibleName() == QLatin1String("Banner text"))
            edit = e;
    QVERIFY(edit);
    // With the old text selected the first key replaces it; otherwise "Hello" would remain part of
    // the result.
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("Typed here"));
    // The banner's own timer has not run yet: the selection change comes first.
    if (what == "press") {
        press(host(), at(0.5, 0.3));
        release(host(), at(0.5, 0.3));
    } else if (what == "lane") {
        m_viewer->onLaneClicked("sound");
    } else {
        QTest::keyClick(m_viewer.get(), Qt::Key_Escape);
    }
    // The selection has already gone when the text is checked, so the viewer must have taken it
    // over before it let go of the banner.
    QCOMPARE(m_viewer->selectedBanner(), -1);
    QCOMPARE(m_viewer->project().captions.at(0).text, QStringLiteral("Typed here"));
    QCOMPARE(savedProject().value("captions").toArray().at(0).toObject().value("text").toString(),
             QStringLiteral("Typed here"));
}

// --- annotate ----------------------------------------------------------------------------------------------

void SessionViewerCanvasTest::hoverCursorsAndTooltip()
{
    recording::SmartProject p = withCamera(baseProject());
    p.blurs << blur(0, 10000, 0.1, 0.1);
    QVERIFY(open(p));
    // Sends a move with no button down and returns the cursor the host then shows. The parameter
    // hides the member function at() inside the lambda, so points are computed by the caller.
    const auto hover = [&](const QPointF &at) {
        mouse(host(), QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton);
        return host()->cursor().shape();
    };
    const QRectF camera = m_viewer->cameraOverlayRect();
    const QString tip = QStringLiteral("Camera \u2014 drag to move, click to edit");
    QCOMPARE(hover(camera.center()), Qt::OpenHandCursor);
    QCOMPARE(host()->toolTip(), tip);
    QCOMPARE(hover(camera.bottomRight()), Qt::SizeFDiagCursor);
    const QRectF b = m_viewer->blurOverlayRect(0);
    QCOMPARE(hover(b.center()), Qt::OpenHandCursor);
    QVERIFY(host()->toolTip().isEmpty());
    QCOMPARE(hover(at(0.5, 0.5)), Qt::ArrowCursor);
    // Selected, the blur shows its handles' cursors; a selected bubble no
    // longer explains itself.
    press(host(), b.center());
    release(host(), b.center());
    QCOMPARE(hover(b.bottomRight()), cursorForHandle(RectHandle::BottomRight, false));
    QCOMPARE(hover(QPointF(b.left(), b.center().y())), cursorForHandle(RectHandle::Left, false));
    press(host(), camera.center());
    release(host(), camera.center());
    QCOMPARE(hover(camera.center()), Qt::OpenHandCursor);
    QVERIFY(host()->toolTip().isEmpty());
}

// Emits the inspector's signals directly instead of clicking its buttons, so what is tested is how
// the viewer answers them.
void SessionViewerCanvasTest::inspectorAnnotateRequests()
{
    QVERIFY(open(baseProject(), 3.0));
    stage::StageControlPanel *panel = m_viewer->inspector();
    // Undo with no tool on turns drawing on, even with nothing to undo.
    emit panel->guideAnnotateUndoRequested();
    // The tool changes on the viewer and comes back to the panel, so both sides are compared.
    QCOMPARE(m_viewer->annotateTool(), QStringLiteral("draw"));
    QCOMPARE(panel->guideAnnotateTool(), QStringLiteral("draw"));
    emit panel->guideAnnotateColorRequested(QColor(Qt::green));
    QCOMPARE(m_viewer->videoAnnotator()->color(), QColor(Qt::green));
    emit panel->guideAnnotateToolRequested(QStringLiteral("pin"));
    QCOMPARE(m_viewer->annotateTool(), QStringLiteral("pin"));
    // A pin, then cleared: the moment it made goes again.
    press(host(), at(0.5, 0.5));
    release(host(), at(0.5, 0.5));
    QCOMPARE(m_viewer->project().annotations.size(), 1);
    emit panel->guideAnnotateClearRequested();
    QCOMPARE(m_viewer->project().annotations.size(), 0);

    // In the Guide view the requests are the snapshot's, not the video's.
    m_viewer->setAnnotateTool(QString());
    // The tool was cleared just before, so if one of the four requests reached the video it would
    // show as a tool turned on or as the green colour replaced.
    m_viewer->setControlPanelState(true);
    emit panel->guideAnnotateUndoRequested();
    emit panel->guideAnnotateClearRequested();
    emit panel->guideAnnotateToolRequested(QStringLiteral("draw"));
    emit panel->guideAnnotateColorRequested(QColor(Qt::red));
    QVERIFY(m_viewer->annotateTool().isEmpty());
    QCOMPARE(m_viewer->videoAnnotator()->color(), QColor(Qt::green));
}

void SessionViewerCanvasTest::annotateUnderZoom()
{
    recording::SmartProject p = baseProject();
    recording::ZoomSegment z;
    z.startMs = 1000;
    z.endMs = 5000;
    z.level = 2.0;
    z.edit = true;
    p.zoom.segments << z;
    QVERIFY(open(p, 3.0));
    const std::shared_ptr<const recording::SmartComposite> shown = m_viewer->compositor()->composite();
    QVERIFY(shown);
    // Makes sure that at 3 s the zoom stands at its full level; in the middle of an ease the
    // numbers below would not hold.
    QVERIFY(std::abs(shown->zoomLevelAt(3.0) - 2.0) < 1e-6);

    m_viewer->setAnnotateTool("pin");
    QVERIFY(m_viewer->videoAnnotator());
    // Turning the tool on makes no moment yet; that happens with the first mark.
    QCOMPARE(m_viewer->annotationMoment(), -1);
    // Two pins 0.4 apart across the picture as shown.
    const QPointF a = at(0.3, 0.5);
    const QPointF b = at(0.7, 0.5);
    press(host(), a);
    release(host(), a);
    // The first mark made a 3 s moment at the playhead.
    QCOMPARE(m_viewer->project().annotations.size(), 1);
    QCOMPARE(m_viewer->annotationMoment(), 0);
    QCOMPARE(m_viewer->project().annotations.at(0).startMs, 3000);
    QCOMPARE(m_viewer->project().annotations.at(0).endMs, 6000);
    press(host(), b);
    release(host(), b);
    const QList<recording::AnnotationMark> &marks = m_viewer->project().annotations.at(0).marks;
    QCOMPARE(marks.size(), 2);
    const QPointF sa = marks.at(0).points.first();
    const QPointF sb = marks.at(1).points.first();
    // Half the normalised distance in the source, where the zoom maps it.
    QVERIFY2(std::abs((sb.x() - sa.x()) - 0.2) < 0.01, qPrintable(QString::number(sb.x() - sa.x())));
    // Marks are stored in the coordinates of the recording, not of the zoomed picture. At level 2
    // the 0.4 between the two presses shrinks to 0.4 / 2 = 0.2, and the composite's own mapping
    // gives the exact place.
    const QPointF expected = shown->mapFromOutput(3.0, QPointF(0.3, 0.5));
    QVERIFY(std::abs(sa.x() - expected.x()) < 0.01 && std::abs(sa.y() - expected.y()) < 0.01);
    // The overlay shows the moment.
    QTRY_VERIFY(!m_viewer->compositor()->overlays().annotationImage.isNull());

    // A drawn stroke: its width scaled by the source scale too.
    m_viewer->setAnnotateTool("draw");
    const double scale = shown->sourceScaleAt(3.0);
    // The scaled width is compared below; with a scale of 1 that check would pass without any
    // scaling.
    QVERIFY(scale < 0.99);
    press(host(), at(0.2, 0.2));
    // The height goes through 0.2, 0.23 and 0.17 in turn, so no move repeats the point before it.
    for (int i = 1; i <= 12; ++i)
        moveHeld(host(), at(0.2 + 0.02 * i, 0.2 + 0.03 * ((i % 3) - 1)));
    release(host(), at(0.44, 0.2));
    QCOMPARE(m_viewer->project().annotations.at(0).marks.size(), 3);
    const recording::AnnotationMark stroke = m_viewer->project().annotations.at(0).marks.at(2);
    const double drawn = m_viewer->videoAnnotator()->marks().at(2).width;
    // The tool keeps the width as drawn on screen, the project the width in the recording: drawn
    // at 0.01 under a scale of 0.5 it is stored as 0.005, and the zoom enlarges it again.
    QVERIFY(std::abs(stroke.width - drawn * scale) < 1e-12);

    // Undone one by one from the inspector: the moment goes with its last mark.
    QSignalSpy deleted(m_viewer.get(), &SessionViewer::projectSaved);
    // Three marks, two pins and the stroke, so three requests empty the moment.
    for (int i = 0; i < 3; ++i)
        emit m_viewer->inspector()->guideAnnotateUndoRequested();
    QCOMPARE(m_viewer->project().annotations.size(), 0);
    QCOMPARE(m_viewer->annotationMoment(), -1);
    QTRY_VERIFY(m_viewer->compositor()->overlays().annotationImage.isNull());
    QVERIFY(savedProject().value("annotations").toArray().isEmpty());
}

void SessionViewerCanvasTest::undoingAMomentMovesToTheNext()
{
    // Two moments hold the playhead; the first one listed is written into.
    recording::SmartProject p = baseProject();
    recording::AnnotationMark pin;
    pin.kind = recording::AnnotationMark::Pin;
    pin.number = 1;
    pin.points = {QPointF(0.2, 0.2)};
    recording::AnnotationSpan first;
    first.startMs = 3000;
    first.endMs = 6000;
    first.marks = {pin};
    recording::AnnotationSpan second;
    second.startMs = 2000;
    second.endMs = 8000;
    second.marks = {pin, pin};
    p.annotations << first << second;
    QVERIFY(open(p, 4.0));
    m_viewer->setAnnotateTool("pin");
    QCOMPARE(m_viewer->annotationMoment(), 0);
    QCOMPARE(m_viewer->videoAnnotator()->marks().size(), 1);
    // Its only mark undone: that moment goes, and the tool now holds the
    // other moment's marks.
    m_viewer->videoAnnotator()->undoLast();
    QCOMPARE(m_viewer->project().annotations.size(), 1);
    // The index is 0 as before but means another moment: with the first removed from the list, the
    // second has moved up into its place. The two marks on the next line tell them apart.
    QCOMPARE(m_viewer->annotationMoment(), 0);
    QCOMPARE(m_viewer->videoAnnotator()->marks().size(), 2);
    // The next pin joins that moment; nothing is copied into a new one.
    press(host(), at(0.5, 0.5));
    release(host(), at(0.5, 0.5));
    QCOMPARE(m_viewer->project().annotations.size(), 1);
    // The two pins it had and the new one. A count of 1 would mean that the pin had gone
    // elsewhere.
    QCOMPARE(m_viewer->project().annotations.at(0).marks.size(), 3);
    const QJsonArray saved = savedProject().value("annotations").toArray();
    QCOMPARE(saved.size(), 1);
    QCOMPARE(saved.at(0).toObject().value("marks").toArray().size(), 3);
}

void SessionViewerCanvasTest::overlayKeyFollowsTheStroke()
{
    QVERIFY(open(baseProject(), 3.0));
    m_viewer->setAnnotateTool("draw");
    press(host(), at(0.2, 0.2));
    SnapshotAnnotator *annotator = m_viewer->videoAnnotator();
    QVERIFY(annotator->isDrawing());
    // While a stroke is being drawn the key ends in "|s" and the number of its points, so each new
    // point changes the key and the overlay is drawn again.
    QVERIFY(m_viewer->overlayKey().contains("|s"));
    // value(0) gives an empty mark when there is no preview, where at(0) would be an error.
    int points = annotator->strokePreview().value(0).points.size();
    int rebuilds = m_viewer->overlayRebuildCount();
    // (i + 1) / 2 is an integer division, so i = 1 and 2 both give x = 0.23, 3 and 4 both 0.26, up
    // to 0.32.
    for (int i = 1; i <= 8; ++i) {
        // Every other move repeats the last point.
        const QPointF p = at(0.2 + 0.03 * ((i + 1) / 2), 0.25);
        moveHeld(host(), p);
        const int now = annotator->strokePreview().value(0).points.size();
        // The overlay is rebuilt once for a move that added a point and not at all for one that
        // did not.
        QCOMPARE(m_viewer->overlayRebuildCount() - rebuilds, now != points ? 1 : 0);
        QCOMPARE(m_viewer->overlayKey().section("|s", -1).toInt(), now);
        rebuilds = m_viewer->overlayRebuildCount();
        points = now;
    }
    release(host(), at(0.35, 0.25));
    // Finished, the stroke is a mark like the others and its part of the key is gone.
    QVERIFY(!m_viewer->overlayKey().contains("|s"));
    // Escape leaves the tool first.
    QTest::keyClick(m_viewer.get(), Qt::Key_Escape);
    QVERIFY(m_viewer->annotateTool().isEmpty());
    QVERIFY(!m_viewer->sessionDir().isEmpty());
}

// --- pins ------------------------------------------------------------------------------------------------------

void SessionViewerCanvasTest::clickOnEmptyPicturePins()
{
    recording::SmartProject p = withCamera(baseProject());
    p.blurs << blur(0, 10000, 0.1, 0.1);
    QVERIFY(open(p, 2.0));
    QSignalSpy pins(m_viewer.get(), &SessionViewer::snapshotCreated);
    // A hit never pins.
    const QPointF onBlur = m_viewer->blurOverlayRect(0).center();
    press(host(), onBlur);
    release(host(), onBlur);
    QCOMPARE(m_viewer->selectedBlur(), 0);
    // The click that only ends that selection does not pin either.
    press(host(), at(0.5, 0.5));
    release(host(), at(0.5, 0.5));
    QCOMPARE(m_viewer->selectedBlur(), -1);
    // A drag over the empty picture does not pin.
    dragTo(host(), at(0.5, 0.5), at(0.6, 0.6));
    release(host(), at(0.6, 0.6));
    QCOMPARE(pins.count(), 0);
    // A click does.
    press(host(), at(0.5, 0.5));
    release(host(), at(0.5, 0.5));
    // The snapshot is not ready when the click returns, so the test waits, up to 30 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(pins.count(), 1, 30000);
    QCOMPARE(m_viewer->pinTimes().size(), 1);
    // With a tool on, the picture is for drawing.
    m_viewer->onSeek(6.0);
    m_viewer->setAnnotateTool("draw");
    press(host(), at(0.5, 0.5));
    release(host(), at(0.5, 0.5));
    QCOMPARE(pins.count(), 1);
}

// --- keys -----------------------------------------------------------------------------------------------------

void SessionViewerCanvasTest::escapeLayersAndShortcutOverride()
{
    recording::SmartProject p = baseProject();
    p.blurs << blur(0, 10000, 0.1, 0.1);
    QVERIFY(open(p));
    QSignalSpy closed(m_viewer.get(), &SessionViewer::closed);
    // Asks the viewer whether it wants Escape for itself. Qt sends ShortcutOverride before it
    // looks for a shortcut; a widget that accepts it gets the key as an ordinary press. Key events
    // start out accepted, so the flag is cleared first, or the answer would be yes every time.
    const auto overrideTaken = [&] {
        QKeyEvent e(QEvent::ShortcutOverride, Qt::Key_Escape, Qt::NoModifier);
        e.ignore();
        QApplication::sendEvent(m_viewer.get(), &e);
        return e.isAccepted();
    };
    QVERIFY(overrideTaken());
    // The open drawer is the window's to close first.
    m_viewer->setDirectorOpen(true);
    // With the drawer open the viewer leaves the key alone, so the window's shortcut can close the
    // drawer; once dismissOverlay() has done that, the viewer claims it again.
    QVERIFY(!overrideTaken());
    QVERIFY(m_viewer->dismissOverlay());
    QVERIFY(overrideTaken());

    const QPointF c = m_viewer->blurOverlayRect(0).center();
    press(host(), c);
    release(host(), c);
    QCOMPARE(m_viewer->selectedBlur(), 0);
    QCOMPARE(m_viewer->currentContext(), 6);
    // 1: the selection.
    QTest::keyClick(m_viewer.get(), Qt::Key_Escape);
    QCOMPARE(m_viewer->selectedBlur(), -1);
    // The outline has to go together with the selection.
    QVERIFY(!m_viewer->compositor()->overlays().regionShown);
    // Clearing the blur left the zoom/blur/text section; open another.
    m_viewer->onLaneClicked("sound");
    QCOMPARE(m_viewer->currentContext(), 8);
    // 2: the section.
    QTest::keyClick(m_viewer.get(), Qt::Key_Escape);
    QCOMPARE(m_viewer->currentContext(), 0);
    QCOMPARE(m_viewer->inspector()->openObject(), 0);
    // Two Escapes so far and the take is still open: each press undoes one layer only.
    QCOMPARE(closed.count(), 0);
    // 3: the take closes.
    QTest::keyClick(m_viewer.get(), Qt::Key_Escape);
    QCOMPARE(closed.count(), 1);
    QVERIFY(m_viewer->sessionDir().isEmpty());
    // Without a take there is nothing left to leave, so the key is free for the window.
    QVERIFY(!overrideTaken());
}

void SessionViewerCanvasTest::keyTable()
{
    QVERIFY(open(baseProject(), 5.0));
    SessionViewer *v = m_viewer.get();
    // Holds the viewer's pointer by value, and the viewer stays the same when a second take is
    // opened.
    const auto key = [v](int k, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(v, Qt::Key(k), mods); };
    // A frame of the take's recording, which runs at 10 frames a second.
    const double frame = 1.0 / 10.0;
    key(Qt::Key_Home);
    QCOMPARE(v->playbackPosition(), 0.0);
    key(Qt::Key_Left); // never before the start
    QCOMPARE(v->playbackPosition(), 0.0);
    key(Qt::Key_Right);
    QVERIFY(std::abs(v->playbackPosition() - frame) < 1e-9);
    // Period and comma jump a whole second: from 0.1 s to 1.1 s, then back to 0.1 s.
    key(Qt::Key_Period);
    QVERIFY(std::abs(v->playbackPosition() - (1 + frame)) < 1e-9);
    key(Qt::Key_Comma);
    QVERIFY(std::abs(v->playbackPosition() - frame) < 1e-9);
    key(Qt::Key_End);
    QCOMPARE(v->playbackPosition(), v->duration());
    // Closer to the end than the one second that Shift+Right moves, so the step has to be cut
    // short.
    v->onSeek(v->duration() - 0.4);
    key(Qt::Key_Right, Qt::ShiftModifier); // to the end, never beyond
    QCOMPARE(v->playbackPosition(), v->duration());
    key(Qt::Key_Left, Qt::ShiftModifier);
    QVERIFY(std::abs(v->playbackPosition() - (v->duration() - 1)) < 1e-9);

    // Trim in and out at the playhead.
    v->onSeek(2.0);
    key(Qt::Key_I);
    v->onSeek(6.0);
    key(Qt::Key_O);
    QCOMPARE(v->trimIn(), 2.0);
    QCOMPARE(v->trimOut(), 6.0);

    // "[" and "]" step through the timeline's objects.
    recording::SmartProject p = baseProject();
    p.blurs << blur(1000, 2000, 0.1, 0.1) << blur(4000, 5000, 0.5, 0.5);
    // Starts at 0.5 s, before both blurs, so that the first "]" has the earlier one ahead of it.
    QVERIFY(open(p, 0.5));
    v = m_viewer.get();
    QTest::keyClick(v, Qt::Key_BracketRight);
    QCOMPARE(v->timeline()->selectionDescription().isEmpty(), false);
    QCOMPARE(v->selectedBlur(), 0);
    QTest::keyClick(v, Qt::Key_BracketRight);
    QCOMPARE(v->selectedBlur(), 1);
    QTest::keyClick(v, Qt::Key_BracketLeft);
    QCOMPARE(v->selectedBlur(), 0);

    // Ctrl+Z with nothing to undo says so, and neither seeks nor closes.
    QSignalSpy closed(v, &SessionViewer::closed);
    const double before = v->playbackPosition();
    QTest::keyClick(v, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(closed.count(), 0);
    QCOMPARE(v->playbackPosition(), before);
    QVERIFY(!v->sessionDir().isEmpty());

    // "+" with Ctrl is not the insert key (the menu would block here).
    QTest::keyClick(v, Qt::Key_Plus, Qt::ControlModifier);
    QTest::keyClick(v, Qt::Key_Equal, Qt::ControlModifier);
    QVERIFY(!v->sessionDir().isEmpty());
}

void SessionViewerCanvasTest::nudges()
{
    recording::SmartProject p = withCamera(baseProject());
    p.camera.layout = recording::CameraLayout::TopRight;
    recording::CaptionItem c = banner("Hello", 0, 10);
    c.position = "bottom";
    p.captions << c;
    p.blurs << blur(5000, 6000, 0.3, 0.3);
    QVERIFY(open(p, 2.0));
    SessionViewer *v = m_viewer.get();

    // The camera without a position of its own starts from where it shows.
    const QRectF shown = v->cameraOverlayRect();
    press(host(), shown.center());
    release(host(), shown.center());
    QVERIFY(v->cameraBubbleSelected());
    // The camera as the composite shows it at the playhead, as a top-left corner and a size in
    // fractions. The nudge works on the centre, hence x + w / 2: at x = 0.8 and w = 0.15 that is
    // 0.875, and one step left makes it 0.87.
    const recording::RectN state = v->compositor()->composite()->cameraStateAt(2.0);
    QTest::keyClick(v, Qt::Key_Left);
    QVERIFY(std::abs(v->project().camera.cx - (state.x + state.w / 2 - 0.005)) < 1e-9);
    // Only the horizontal place was nudged, but the vertical one is stored too, since a free
    // centre needs both.
    QVERIFY(std::abs(v->project().camera.cy - (state.y + state.h / 2)) < 1e-9);
    // With Shift a step is 0.02, so sixty would cover 1.2, more than the whole height: the centre
    // must run into its limit wherever it began.
    for (int i = 0; i < 60; ++i)
        QTest::keyClick(v, Qt::Key_Down, Qt::ShiftModifier);
    QCOMPARE(v->project().camera.cy, 1.0); // never leaves the frame

    // A caption at its named place is pinned at its centre, then nudged.
    recording::CaptionLayout layout;
    // As in captionDrops(), the call serves to fetch the layout, whether or not the point hits the
    // text.
    QVERIFY(v->pointOnTextBanner(at(0.5, 0.9), &layout) || layout.active);
    const QPointF centre(layout.x + layout.w / 2, layout.y + layout.h / 2);
    v->timeline()->selectAndReveal(EditObjectKind::TextBanner, 0);
    QCOMPARE(v->selectedBanner(), 0);
    // The keys move whatever is selected, so the camera has to let go when the caption is chosen;
    // otherwise the next arrow would go to the bubble.
    QVERIFY(!v->cameraBubbleSelected());
    QTest::keyClick(v, Qt::Key_Up, Qt::ShiftModifier);
    QVERIFY(std::abs(v->project().captions.at(0).cx - centre.x()) < 1e-9);
    QVERIFY(std::abs(v->project().captions.at(0).cy - (centre.y() - 0.02)) < 1e-9);
    // The name is kept beside the new centre, which is what now places the caption.
    QCOMPARE(v->project().captions.at(0).position, QStringLiteral("bottom"));

    // A blur outside its time: Left and Right step frames, Up does nothing.
    v->timeline()->selectAndReveal(EditObjectKind::Blur, 0);
    QCOMPARE(v->selectedBlur(), 0);
    // Still 2 s, while the blur runs from 5 s to 6 s: it is selected but not on the picture, so
    // the arrows go to the playhead.
    const double t = v->playbackPosition();
    QTest::keyClick(v, Qt::Key_Right);
    QVERIFY(std::abs(v->playbackPosition() - (t + 1.0 / 10)) < 1e-9);
    QTest::keyClick(v, Qt::Key_Up);
    QCOMPARE(v->project().blurs.at(0).y, 0.3);
    // Within its time the arrows move it.
    v->onSeek(5.5);
    QTest::keyClick(v, Qt::Key_Up);
    // One plain step of 0.005 up from 0.3.
    QVERIFY(std::abs(v->project().blurs.at(0).y - 0.295) < 1e-9);
    // Delete removes it, and the selection with it.
    QTest::keyClick(v, Qt::Key_Delete);
    QCOMPARE(v->project().blurs.size(), 0);
    QCOMPARE(v->selectedBlur(), -1);
    const QJsonObject saved = savedProject();
    QVERIFY(saved.value("blurs").toArray().isEmpty());
    // The caption's nudge is checked last, so it also has to have survived the edits made to the
    // blur after it.
    QVERIFY(std::abs(saved.value("captions").toArray().at(0).toObject().value("cy").toDouble() - (centre.y() - 0.02))
            < 1e-9);
}

// Checks how often the picture is refreshed during a drag. The viewer reads its time from a
// variable of the test, so the gaps between moves are exact whatever the machine's speed; the
// catch-up timer still runs in real time.
void SessionViewerCanvasTest::throttleOnASteppedClock()
{
    recording::SmartProject p = baseProject();
    p.blurs << blur(0, 10000, 0.1, 0.1);
    QVERIFY(open(p));
    qint64 now = 1000;
    // The lambda refers to `now` itself, so every addition below is what the viewer sees at its
    // next look at the clock.
    m_viewer->setPreviewClock([&now] { return now; });
    const int before = m_viewer->previewRefreshCount();
    const QPointF c = m_viewer->blurOverlayRect(0).center();
    press(host(), c);
    moveHeld(host(), c + QPointF(10, 0)); // becomes a drag: refreshed at once
    QCOMPARE(m_viewer->previewRefreshCount(), before + 1);
    // Ten milliseconds after the first refresh, which is too soon for another.
    now += 10;
    moveHeld(host(), c + QPointF(20, 0)); // too soon: the timer catches up
    moveHeld(host(), c + QPointF(30, 0));
    QCOMPARE(m_viewer->previewRefreshCount(), before + 1);
    QVERIFY(m_viewer->previewTimer()->isActive());
    // Two moves were held back but one refresh follows: the timer does not repeat each of them.
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->previewRefreshCount(), before + 2, 10000);
    // The catch-up showed the last position.
    const std::shared_ptr<const recording::SmartComposite> shown = m_viewer->compositor()->composite();
    QCOMPARE(shown->project().blurs.at(0).x, m_viewer->project().blurs.at(0).x);
    // 33 ms on by the stepped clock, which is enough for the next move to refresh at once again.
    now += 33;
    moveHeld(host(), c + QPointF(40, 0));
    QCOMPARE(m_viewer->previewRefreshCount(), before + 3);
    // The release stops a pending refresh and shows the final place once.
    now += 1;
    // One millisecond after a refresh, so this move only starts the timer and leaves something
    // pending for the release.
    moveHeld(host(), c + QPointF(50, 0));
    QVERIFY(m_viewer->previewTimer()->isActive());
    release(host(), c + QPointF(50, 0));
    QVERIFY(!m_viewer->previewTimer()->isActive());
    // One more than before the last move: the held-back refresh and the release's own are a single
    // one.
    QCOMPARE(m_viewer->previewRefreshCount(), before + 4);
}

// The class with Q_OBJECT is declared in this source file and not in a header, so the moc output
// has to be included at its end.
VELMARINTH_TEST_MAIN(SessionViewerCanvasTest)
#include "tst_session_viewer_canvas.moc"
