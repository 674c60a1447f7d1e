// The editor's inspector, offscreen: showing a project leaves it untouched,
// one edit gives one change, the object view per open object and selection,
// the selection rules, the Background and Cursor cards from each starting
// state, the background picture chooser's refusals and copy, the moment
// tiles, the building blocks and the stage icons.

#include "stage/DirectorDrawer.h"
#include "stage/InspectorBlocks.h"
#include "stage/InspectorWidgets_p.h"
#include "stage/StageControlPanel.h"
#include "stage/StageSwitch.h"

#include "recording/edit/ProjectFile.h"
#include "recording/render/WallpaperImage.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QImage>
#include <QImageReader>
#include <QPointer>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPropertyAnimation>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimer>

#include <sys/stat.h>

using namespace velmarinth;
using stage::StageControlPanel;

namespace {

// Finds a control by its exact accessible name, the first match among all descendants, or null.
// Most callers use the result at once, so renaming a control for screen readers breaks these tests
// as well. T narrows the search where, say, a slider and a label might carry the same name.
template <typename T = QWidget>
T *named(QWidget *root, const QString &accessibleName)
{
    const auto all = root->findChildren<T *>();
    for (T *w : all) {
        if (w->accessibleName() == accessibleName)
            return w;
    }
    return nullptr;
}

// Walks the layout of the stack instead of searching for children, which gives the pills in the
// order the user sees them and leaves out the copy shown in the sticky row. Without the host
// widget the list is empty.
QList<QFrame *> pills(StageControlPanel &panel)
{
    QList<QFrame *> out;
    auto *host = panel.findChild<QWidget *>(QStringLiteral("inspectorStackHost"));
    for (int i = 0; host && i < host->layout()->count(); ++i) {
        auto *frame = qobject_cast<QFrame *>(host->layout()->itemAt(i)->widget());
        if (frame && frame->objectName() == QLatin1String("objectPill"))
            out << frame;
    }
    return out;
}

// Works for the pills in the stack and for the sticky one, since both carry a button named
// objectPillBtn.
QString pillTitle(QFrame *pill)
{
    return pill->findChild<QPushButton *>(QStringLiteral("objectPillBtn"))->text();
}

// Reads fullText because the label may show a shortened text when it is narrow. A title that does
// not exist gives "<no pill>", which keeps it apart from a pill whose summary is empty, as
// Background's is while it is off.
QString pillSummary(StageControlPanel &panel, const QString &title)
{
    for (QFrame *pill : pills(panel)) {
        if (pillTitle(pill) == title)
            return static_cast<stage::anon::ElideLabel *>(pill->findChild<QLabel *>(QStringLiteral("objectPillSum")))
                ->fullText;
    }
    return QStringLiteral("<no pill>");
}

// A slider carries a pointer to its value label in the dynamic property "readout". Reading the
// label tests what the user sees, not the stored number.
QString readout(QSlider *slider)
{
    return qobject_cast<QLabel *>(slider->property("readout").value<QObject *>())->text();
}

// Uses isVisibleTo, which tells whether w would show if root did, so the tests need not open a
// window. A null widget counts as not visible.
bool visibleIn(QWidget *w, QWidget *root)
{
    return w && w->isVisibleTo(root);
}

// A project with every styling field away from its default.
recording::SmartProject styledProject()
{
    // The values are picked so that a panel writing its controls back would be noticed. The system
    // gain of 2.5 lies past the slider's end at 200%, so a write-back would turn it into 2.0, and
    // the iPhone size of -1 means automatic, which would become a fixed number.
    recording::SmartProject p;
    p.geometry.videoW = 1920;
    p.geometry.videoH = 1080;
    p.duration = 90.0;
    p.background.enabled = true;
    p.background.padding = 0.137;
    p.background.round = 0.0731;
    p.background.shadowOpacity = 0.333;
    p.background.style = QStringLiteral("animated");
    p.background.color = QStringLiteral("#abcdef");
    p.background.color2 = QStringLiteral("#123456");
    p.zoom.autoZoom = false;
    p.zoom.level = 3.3;
    p.cursor.enabled = false;
    p.cursor.size = 2.17;
    p.cursor.stiffness = 333.3;
    p.cursor.damping = 29.1;
    p.cursor.hideWhenIdle = false;
    p.cursor.clickFx = QStringLiteral("pulse");
    p.cursor.styleId = QStringLiteral("spotlight");
    p.cursor.color = QStringLiteral("#FF00AA");
    p.camera.enabled = true;
    p.camera.track = QStringLiteral("webcam.mov");
    p.camera.size = 0.277;
    p.camera.round = 0.31;
    p.camera.mirror = true;
    p.camera.border = false;
    p.iphone.enabled = true;
    p.iphone.path = QStringLiteral("iphone.mp4");
    p.iphone.size = -1;
    p.iphone.frame = true;
    p.audio.system.gain = 2.5;
    p.audio.system.denoise = true;
    p.audio.mic.gain = 0.37;
    p.audio.mic.muted = true;
    p.captionsEnabled = false;
    p.annotationEntrance = QStringLiteral("animate");
    return p;
}

// Compares the saved JSON, which covers the stored fields in one go and shows readable text on
// failure. A failing QCOMPARE returns from this helper only: the test is marked as failed, but the
// caller runs on.
void compareProjects(const recording::SmartProject &a, const recording::SmartProject &b)
{
    QCOMPARE(recording::projectJsonText(a), recording::projectJsonText(b));
    // Not in project.json, so compared on their own.
    QCOMPARE(a.audio.system.denoise, b.audio.system.denoise);
    QCOMPARE(a.cursor.damping, b.cursor.damping);
}

// Times are in milliseconds. The edit flag marks a zoom whose level was set by hand, and such a
// zoom keeps its level when the project-wide intensity moves, as zoomIntensityLevelAndBlur checks.
recording::ZoomSegment zoom(qint64 start, qint64 end, bool edit)
{
    recording::ZoomSegment z;
    z.startMs = start;
    z.endMs = end;
    z.edit = edit;
    return z;
}

// The bitwise CRC-32 that PNG chunks carry: start from all ones, fold in each byte, shift eight
// times with the reflected polynomial, and invert at the end.
quint32 pngCrc(const QByteArray &data)
{
    quint32 c = 0xffffffffu;
    for (char byte : data) {
        // The cast keeps a byte of 0x80 or more from being sign-extended into the upper 24 bits of
        // the checksum.
        c ^= quint8(byte);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xffffffffu;
}

// A PNG header announcing w x h grey pixels with the first rows of data: a
// reader learns the size from the header before it decodes anything.
bool writeLargePngHeader(const QString &path, quint32 w, quint32 h)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // PNG numbers are big-endian whatever the machine: 20000 is 0x4E20 and is written as 00 00 4E
    // 20.
    auto be = [](QByteArray &out, quint32 v) {
        out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
    };
    // A chunk is its length, a four-letter type, the data and a checksum. The length counts the
    // data alone, while the checksum covers type and data, so the two are joined before pngCrc
    // runs.
    auto chunk = [&](const char *type, const QByteArray &data) {
        QByteArray block;
        be(block, quint32(data.size()));
        const QByteArray body = QByteArray(type, 4) + data;
        block += body;
        be(block, pngCrc(body));
        f.write(block);
    };
    f.write("\x89PNG\r\n\x1a\n", 8);
    QByteArray ihdr;
    be(ihdr, w);
    be(ihdr, h);
    // Five header bytes after the size: 8 bits per sample, greyscale, and the zero values for
    // compression, filter and interlace.
    ihdr.append(char(8)).append(char(0)).append(char(0)).append(char(0)).append(char(0));
    chunk("IHDR", ihdr);
    // A row takes one filter byte and one byte per pixel, and four rows are written. For 20000
    // pixels that is 80004 zero bytes, which compress to very little, so the file stays tiny while
    // its header promises 400 million pixels.
    const QByteArray rows(int(w + 1) * 4, '\0');
    chunk("IDAT", qCompress(rows).mid(4)); // qCompress: a length, then a zlib stream
    chunk("IEND", {});
    return true;
}

// project_full.json read by the real reader from a session folder.
bool loadFullProject(recording::SmartProject &p)
{
    // The reader takes a folder and looks for project.json in it, so the fixture is copied under
    // that name. The folder is removed when the function returns; p keeps only what the reader put
    // into it. Callers wrap the call in QVERIFY, because a failed copy or load returns false.
    QTemporaryDir dir;
    return QFile::copy(velmarinth::test::TestEnv::sourceDir() + QStringLiteral("/tests/edit/data/project_full.json"), dir.filePath(QStringLiteral("project.json")))
        && recording::loadProject(dir.path(), p);
}

} // namespace

// Each test plays the viewer: it calls the panel's setters, works the controls by name and counts
// signals. Objects are numbered 1 screen, 2 background, 3 camera, 4 iPhone, 5 zooms, 6 blurs, 7
// text, 8 sound, 9 annotate, with 0 for none open. Selection kinds count differently: 1 zoom, 2
// blur, 3 camera moment, 4 banner, 5 iPhone moment, 6 annotation, 0 nothing. Mixing the two up is
// easy, as setSelection takes a kind and setSelectionContext an object.
class StageControlPanelTest : public QObject {
    Q_OBJECT

private slots:
    void showingAProjectChangesNothing_data();
    void showingAProjectChangesNothing();
    void defaultReadouts();
    void oneEditOneChange();
    void pillsInOrderAndTheirClicks();
    void metaTexts_data();
    void metaTexts();
    void atSectionAndCards_data();
    void atSectionAndCards();
    void clockTexts();
    void selectionRules();
    void contextHeader();
    void stickyPillFollowsTheOpenObject();
    void backgroundTiles_data();
    void backgroundTiles();
    void backgroundPresetsAndSwatches();
    void backgroundPillSwitch();
    void cursorCard();
    void imageChooserRefusesAndCopies();
    void pictureDecodedOncePerPath();
    void momentTiles();
    void momentTileTextFits_data();
    void momentTileTextFits();
    void outsideTextStaysPlain();
    void buildingBlocks();
    void stageIconsResolve();
    void renderToPng();

    // The Camera, iPhone, Zoom, Text and Audio cards and the pages.
    void gridArrowKeys_data();
    void gridArrowKeys();
    void cameraCardShowsTheProject();
    void iphoneCardSizeAndCells();
    void momentPage();
    void zoomHold_data();
    void zoomHold();
    void zoomIntensityLevelAndBlur();
    void bannerTextTyping();
    void bannerStyleAndSwatches();
    void contrastWarning();
    void textCardDefaultsAndCaptions();
    void audioCardAndOutputPage();
    void renderCardsToPng();
    void aiLauncherAndDrawer();
    void guideModeAndCard();
    void guideWriteUpSaving();
    void annotateToolRows();
};

// Three starting points: the defaults, a project whose values a slider could not hold, and a file
// that went through the real reader.
void StageControlPanelTest::showingAProjectChangesNothing_data()
{
    QTest::addColumn<int>("which");
    QTest::newRow("default") << 0;
    QTest::newRow("every styling field off default") << 1;
    QTest::newRow("project_full.json") << 2;
}

// Loading, selecting and moving the playhead all fill controls, and filling a control can fire its
// change signal. The test makes sure that none of this comes back as an edit: no changed() and the
// same project afterwards.
void StageControlPanelTest::showingAProjectChangesNothing()
{
    QFETCH(int, which);
    recording::SmartProject p;
    if (which == 1)
        p = styledProject();
    if (which == 2)
        QVERIFY(loadFullProject(p));
    StageControlPanel panel;
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    panel.setSmartProject(p);
    // Loading a second time finds the controls already filled, a different path from the first
    // load, and must be as quiet.
    panel.setSmartProject(p);
    // In the default and styled projects there is no zoom or banner to select, so these calls also
    // cover selections that have to be refused.
    panel.setSelection(1, 0);
    panel.setSelection(4, 0);
    panel.setSelectionContext(2, -1);
    panel.setSelectionContext(1, -1);
    panel.setTime(12.5);
    QCOMPARE(changed.count(), 0);
    compareProjects(panel.smartProject(), p);
}

// Shows how stored values become the numbers beside the sliders. Padding is shown times 600, so
// the default 0.05 reads 30, on a slider that runs from 0 to 120.
void StageControlPanelTest::defaultReadouts()
{
    StageControlPanel panel;
    panel.setSmartProject(recording::SmartProject());
    QCOMPARE(readout(named<QSlider>(&panel, "Background padding")), QStringLiteral("30"));
    QCOMPARE(readout(named<QSlider>(&panel, "Background corner radius")), QStringLiteral("19"));
    QCOMPARE(readout(named<QSlider>(&panel, "Background shadow")), QStringLiteral("80"));
    QCOMPARE(readout(named<QSlider>(&panel, "Cursor size")), QStringLiteral("48"));
    QCOMPARE(readout(named<QSlider>(&panel, "Cursor movement smoothing")), QStringLiteral("83"));
    // The slider positions truncate: 0.05 padding is 250 of 1000.
    QCOMPARE(named<QSlider>(&panel, "Background padding")->value(), 250);
}

// One action of the user must give exactly one changed(), even when it writes several fields,
// since whoever listens may treat each signal as a step of its own.
void StageControlPanelTest::oneEditOneChange()
{
    StageControlPanel panel;
    panel.setSmartProject(recording::SmartProject());
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    QString summaryInSlot;
    // The slot reads the pill while the signal is being delivered. It therefore proves an order:
    // the panel has already updated its summaries when changed() goes out, so a listener never
    // sees the old text.
    connect(&panel, &StageControlPanel::changed, this,
            [&] { summaryInSlot = pillSummary(panel, QStringLiteral("Background")); });

    named<QPushButton>(&panel, "Background style: Gradient")->click();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(summaryInSlot, QStringLiteral("Gradient"));
    QCOMPARE(panel.smartProject().background.style, QStringLiteral("gradient"));

    auto *padding = named<QSlider>(&panel, "Background padding");
    // Half of the slider is 60 of 120 on the readout, and 60 / 600 stores a padding of 0.1.
    padding->setValue(500);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(panel.smartProject().background.padding, 60.0 / 600);
    QCOMPARE(readout(padding), QStringLiteral("60"));

    auto *smoothing = named<QSlider>(&panel, "Cursor movement smoothing");
    // One slider sets two numbers of the spring. At its far end they are stiffness 120 and damping
    // 24, and both arrive with the same single change.
    smoothing->setValue(1000);
    QCOMPARE(changed.count(), 3);
    QCOMPARE(panel.smartProject().cursor.stiffness, 120.0);
    QCOMPARE(panel.smartProject().cursor.damping, 24.0);

    // The switch has no field of its own: off is stored as the effect "none", and switching on
    // again writes "ring".
    named<stage::StageSwitch>(&panel, "Highlight clicks")->click();
    QCOMPARE(changed.count(), 4);
    QCOMPARE(panel.smartProject().cursor.clickFx, QStringLiteral("none"));
    named<stage::StageSwitch>(&panel, "Highlight clicks")->click();
    QCOMPARE(panel.smartProject().cursor.clickFx, QStringLiteral("ring"));
    QCOMPARE(changed.count(), 5);
}

// A click on a pill is only a request. The panel emits objectSelected and opens nothing until the
// owner answers with setSelectionContext; takeFirst empties the spy after each step, so each
// comparison sees the newest request alone.
void StageControlPanelTest::pillsInOrderAndTheirClicks()
{
    StageControlPanel panel;
    const QList<QFrame *> all = pills(panel);
    QStringList titles;
    for (QFrame *pill : all)
        titles << pillTitle(pill);
    QCOMPARE(titles, QStringList({"Screen video", "Background", "Camera", "iPhone", "Zooms", "Blurs", "Text",
                                  "Annotate", "Sound"}));
    QSignalSpy selected(&panel, &StageControlPanel::objectSelected);
    all.at(4)->findChild<QPushButton *>(QStringLiteral("objectPillBtn"))->click();
    QCOMPARE(selected.takeFirst(), QVariantList({5, -1}));
    QCOMPARE(panel.openObject(), 0); // nothing opens until the viewer answers
    panel.setSelectionContext(5, -1);
    // Clicking the pill of the object that is already open asks for object 0, which means close.
    all.at(4)->findChild<QPushButton *>(QStringLiteral("objectPillBtn"))->click();
    QCOMPARE(selected.takeFirst(), QVariantList({0, -1}));
    // A press anywhere on a pill clicks its button.
    QTest::mousePress(all.at(1), Qt::LeftButton, {}, QPoint(200, 20));
    QCOMPARE(selected.takeFirst(), QVariantList({2, -1}));

    // A pill without its recording is dimmed and its switch disabled.
    auto *cameraSwitch = named<stage::StageSwitch>(&panel, "Camera on");
    QVERIFY(cameraSwitch);
    QVERIFY(!cameraSwitch->isEnabled());
    QCOMPARE(all.at(2)->property("dim").toBool(), true);
    QCOMPARE(pillSummary(panel, "Text"), QStringLiteral("none"));
    QCOMPARE(pillSummary(panel, "Camera"), QStringLiteral("none in this take"));
}

// The variant number picks a setup in the switch of metaTexts, and its meaning depends on the
// object: for the camera it counts up through recordings and playhead positions, for text it adds
// a banner and then turns captions off.
void StageControlPanelTest::metaTexts_data()
{
    QTest::addColumn<int>("object");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("variant");
    QTest::addColumn<QString>("meta");
    QTest::newRow("screen") << 1 << -1 << 0 << "1920 × 1080 · 1:30";
    QTest::newRow("background") << 2 << -1 << 0 << "Behind the video · whole recording";
    QTest::newRow("camera, none") << 3 << -1 << 0 << "No camera in this recording";
    QTest::newRow("camera, one open stretch") << 3 << -1 << 1 << "0:00 → 1:30";
    QTest::newRow("camera, two stretches, playhead before both") << 3 << -1 << 2 << "Stretch 1 of 2 · 0:10 → 0:40";
    QTest::newRow("camera, second stretch") << 3 << -1 << 3 << "Stretch 2 of 2 · 0:40 → 1:30";
    QTest::newRow("camera off, no later stretch") << 3 << -1 << 4 << "Off at 0:50 · no later stretch";
    QTest::newRow("camera off, next stretch") << 3 << -1 << 5 << "Off at 0:50 · next stretch 1:05";
    QTest::newRow("iphone, none") << 4 << -1 << 0 << "No iPhone in this recording";
    QTest::newRow("iphone, live") << 4 << -1 << 1 << "Whole recording · moves as it did live";
    QTest::newRow("iphone, anchored") << 4 << -1 << 2 << "Whole recording · anchored";
    QTest::newRow("zooms, none") << 5 << -1 << 0 << "None yet — add one at the playhead";
    QTest::newRow("zooms, pick") << 5 << -1 << 1 << "Pick a zoom on the ZOOM lane";
    QTest::newRow("blurs, none") << 6 << -1 << 0 << "None yet — add one at the playhead";
    QTest::newRow("blurs, pick") << 6 << -1 << 1 << "Pick a blur on the BLUR lane";
    QTest::newRow("text, none") << 7 << -1 << 0 << "No banners yet";
    QTest::newRow("text, pick") << 7 << -1 << 1 << "Pick a banner on the TEXT lane";
    QTest::newRow("text, one banner, captions off") << 7 << -1 << 2 << "1 banners · captions off";
    QTest::newRow("sound") << 8 << -1 << 0 << "Computer · microphone";
    QTest::newRow("sound with iphone") << 8 << -1 << 1 << "Computer · microphone · iPhone";
    QTest::newRow("annotate, none") << 9 << -1 << 0 << "No marks yet";
    QTest::newRow("annotate, one") << 9 << -1 << 1 << "1 moment · appear";
    QTest::newRow("annotate, two animated") << 9 << -1 << 2 << "2 moments · animate in";
}

// Builds the project for the row, then feeds the panel in the order project, time, object, anchor,
// and reads the one line of text under the object's title.
void StageControlPanelTest::metaTexts()
{
    QFETCH(int, object);
    QFETCH(int, index);
    QFETCH(int, variant);
    QFETCH(QString, meta);
    recording::SmartProject p;
    p.geometry.videoW = 1920;
    p.geometry.videoH = 1080;
    p.duration = 90;
    StageControlPanel panel;
    double playhead = 0;
    bool off = false;
    double next = -1;
    switch (object) {
    case 3:
        if (variant >= 1)
            p.camera.track = QStringLiteral("webcam.mov");
        if (variant >= 2) {
            // The second stretch ends at 0, which stands for open: its text runs to the end of the
            // recording, 90 s or 1:30.
            p.camera.segments = {{QStringLiteral("a.mov"), 10000, 40000}, {QStringLiteral("b.mov"), 40000, 0}};
        }
        if (variant == 3)
            playhead = 50;
        // The only stretch ends at 40 s and the playhead is at 50 s, so the camera is off there.
        // The next stretch starts at 65 s in variant 5, shown as 1:05; -1 in variant 4 says there
        // is none.
        if (variant == 4 || variant == 5) {
            p.camera.segments = {{QStringLiteral("a.mov"), 10000, 40000}};
            playhead = 50;
            off = true;
            next = variant == 5 ? 65 : -1;
        }
        break;
    // Sound and iPhone share this setup because the Sound line names the iPhone as soon as the
    // project has an iPhone recording.
    case 4:
    case 8:
        if (variant >= 1)
            p.iphone.path = QStringLiteral("iphone.mp4");
        if (variant == 2)
            p.iphone.layout = QStringLiteral("tr");
        break;
    case 5:
        if (variant == 1)
            p.zoom.segments = {zoom(1000, 2500, true)};
        break;
    case 6:
        if (variant == 1)
            p.blurs = {recording::BlurItem()};
        break;
    case 7:
        if (variant >= 1)
            p.captions = {recording::CaptionItem()};
        p.captionsEnabled = variant != 2;
        break;
    case 9:
        if (variant >= 1)
            p.annotations = {recording::AnnotationSpan()};
        if (variant == 2) {
            p.annotations.append(recording::AnnotationSpan());
            p.annotationEntrance = QStringLiteral("animate");
        }
        break;
    default:
        break;
    }
    panel.setSmartProject(p);
    panel.setTime(playhead);
    panel.setSelectionContext(object, index);
    // Whether the camera is off and where it comes back are handed in here by the caller, as the
    // viewer would do it.
    panel.setAnchor(off, next);
    auto *label = panel.findChild<QLabel *>(QStringLiteral("objectMeta"));
    QCOMPARE(label->text(), meta);
    QVERIFY(panel.findChild<QWidget *>(QStringLiteral("objectHeader"))->isVisibleTo(&panel));
}

// The parts column lists the visible pieces of the section in the fixed order of the names table
// below, so the text can be compared whole. With a selection kind other than 0 the object column
// is what the selection has to open by itself.
void StageControlPanelTest::atSectionAndCards_data()
{
    QTest::addColumn<int>("object");
    QTest::addColumn<int>("selKind");
    QTest::addColumn<QString>("parts"); // shown parts of the AT section
    QTest::addColumn<QString>("cards");
    QTest::addColumn<QString>("cardPlace");
    QTest::newRow("screen") << 1 << 0 << "head note box grid" << "background:0 cursor:1" << "holder";
    QTest::newRow("background") << 2 << 0 << "info" << "background:1 cursor:0" << "hidden";
    QTest::newRow("camera") << 3 << 0 << "head note box grid" << "background:0 cursor:0" << "hidden";
    QTest::newRow("camera moment") << 3 << 3 << "head note box" << "background:0 cursor:0" << "atBox";
    QTest::newRow("zooms") << 5 << 0 << "head note box grid" << "background:0 cursor:0" << "hidden";
    QTest::newRow("zoom selected") << 5 << 1 << "" << "background:0 cursor:0" << "holder";
    QTest::newRow("annotate") << 9 << 0 << "head note box tools" << "background:0 cursor:0" << "hidden";
    QTest::newRow("annotation selected") << 9 << 6 << "head note box" << "background:0 cursor:0" << "atBox";
    QTest::newRow("sound") << 8 << 0 << "info" << "background:0 cursor:0" << "hidden";
    QTest::newRow("nothing") << 0 << 0 << "" << "background:0 cursor:0" << "hidden";
}

// Covers three things that change together when an object opens: the pieces of the AT section, the
// Background and Cursor cards, and the place of the context card.
void StageControlPanelTest::atSectionAndCards()
{
    QFETCH(int, object);
    QFETCH(int, selKind);
    QFETCH(QString, parts);
    QFETCH(QString, cards);
    QFETCH(QString, cardPlace);
    recording::SmartProject p;
    p.camera.track = QStringLiteral("webcam.mov");
    p.camera.spans = {recording::CameraSpan()};
    p.zoom.segments = {zoom(0, 1000, false)};
    p.annotations = {recording::AnnotationSpan()};
    StageControlPanel panel;
    panel.resize(380, 900);
    panel.setSmartProject(p);
    // A selection is made without opening the object first. The check after this block then proves
    // that the panel derives the object from the kind, for example annotate (9) from kind 6.
    if (selKind != 0)
        panel.setSelection(selKind, 0);
    else
        panel.setSelectionContext(object, -1);
    QCOMPARE(panel.openObject(), object);

    auto *section = panel.findChild<QWidget *>(QStringLiteral("atSection"));
    QStringList shown;
    // A hidden section leaves the list empty, which matches the rows with an empty parts column.
    if (section->isVisibleTo(&panel)) {
        const QList<QPair<QString, QString>> names = {{"head", "atHead"},         {"note", "atNote"},
                                                      {"box", "atBox"},           {"grid", "atGridHost"},
                                                      {"tools", "videoAnnotateTools"}, {"info", "atInfo"}};
        for (const auto &n : names) {
            if (visibleIn(section->findChild<QWidget *>(n.second), &panel))
                shown << n.first;
        }
    }
    QCOMPARE(shown.join(' '), parts);

    QStringList cardState;
    // The cards share one object name and differ in their "card" property, so they are told apart
    // by that.
    for (const char *card : {"background", "cursor"}) {
        QWidget *c = nullptr;
        for (QWidget *w : panel.findChildren<QWidget *>(QStringLiteral("inspectorCard")))
            if (w->property("card").toString() == QLatin1String(card))
                c = w;
        QVERIFY(c);
        cardState << QStringLiteral("%1:%2").arg(QLatin1String(card)).arg(c->isVisibleTo(&panel) ? 1 : 0);
    }
    QCOMPARE(cardState.join(' '), cards);

    auto *ctx = panel.findChild<QFrame *>(QStringLiteral("inspectorCtxCard"));
    // There is a single context card that moves between two parents. Its place is therefore read
    // from the parent's name: atBox for a camera moment or an annotation, contextCardHolder for a
    // selected zoom and for the open screen. Another parent would show up by its own name in the
    // failure text.
    QString place = QStringLiteral("hidden");
    if (ctx->isVisibleTo(&panel)) {
        if (ctx->parentWidget()->objectName() == QLatin1String("atBox"))
            place = QStringLiteral("atBox");
        else if (ctx->parentWidget()->objectName() == QLatin1String("contextCardHolder"))
            place = QStringLiteral("holder");
        else
            place = ctx->parentWidget()->objectName();
    }
    QCOMPARE(place, cardPlace);
}

// Three edges of the clock text: negative times become 0:00, 59.5 s rounds up and carries into the
// minutes, and there are no hours, so 3600 s reads 60:00.
void StageControlPanelTest::clockTexts()
{
    QCOMPARE(stage::clockText(-3), QStringLiteral("0:00"));
    QCOMPARE(stage::clockText(59.5), QStringLiteral("1:00"));
    QCOMPARE(stage::clockText(3600), QStringLiteral("60:00"));
}

// Walks one panel through a chain of selections where each step starts from the state the one
// before left. The context pages are read by index: 0 is the clip, 2 the zoom and 5 the snapshot.
void StageControlPanelTest::selectionRules()
{
    recording::SmartProject p;
    p.zoom.segments = {zoom(0, 1000, false), zoom(2000, 3000, true), zoom(4000, 5000, false)};
    p.captions = {recording::CaptionItem()};
    p.captionsEnabled = false;
    p.camera.track = QStringLiteral("webcam.mov");
    StageControlPanel panel;
    panel.setSmartProject(p);
    auto *pages = panel.findChild<QStackedWidget *>(QStringLiteral("contextPages"));
    QCOMPARE(pages->count(), 6);

    // A banner while captions are off is no selection; a shown snapshot goes.
    panel.showSnapshot(QStringLiteral("Shot"), 3, false, false);
    QCOMPARE(pages->currentIndex(), 5);
    // Text is opened first, so that the refused banner can also be seen to close it: afterwards
    // nothing is selected, no object is open and the clip page is back in place of the snapshot.
    panel.setSelectionContext(7, -1);
    panel.setSelection(4, 0);
    QCOMPARE(panel.selectionKind(), 0);
    QCOMPARE(pages->currentIndex(), 0);
    QCOMPARE(panel.findChild<QLabel *>(QStringLiteral("contextKicker"))->text(), QStringLiteral("CLIP"));
    QCOMPARE(panel.openObject(), 0);

    // Zoom 5 of three is no selection.
    panel.setSelection(1, 5);
    QCOMPARE(panel.selectionKind(), 0);
    QCOMPARE(panel.selectionIndex(), -1);

    // Clearing closes a lane object but not Camera.
    panel.setSelection(1, 1);
    QCOMPARE(panel.openObject(), 5);
    QCOMPARE(panel.openObjectIndex(), 1);
    QCOMPARE(pages->currentIndex(), 2);
    QCOMPARE(panel.findChild<QPushButton *>(QStringLiteral("removeButton"))->accessibleName(),
             QStringLiteral("Remove the selected zoom"));
    // Zooms lives on a timeline lane and closes with its selection. Camera is a whole-recording
    // object, so the same call leaves it open further down.
    panel.setSelection(0, -1);
    QCOMPARE(panel.openObject(), 0);
    panel.setSelectionContext(3, -1);
    panel.setSelection(0, -1);
    QCOMPARE(panel.openObject(), 3);

    // (5, 2) when zoom 2 is selected opens Zooms at 2 without a new selection.
    panel.setSelection(1, 2);
    // Closing the object leaves the selection alone. That is what allows the next call to reopen
    // Zooms at the zoom that is still selected.
    panel.setSelectionContext(0, -1);
    QCOMPARE(panel.openObject(), 0);
    QCOMPARE(panel.selectionKind(), 1);
    panel.setSelectionContext(5, 2);
    QCOMPARE(panel.openObject(), 5);
    QCOMPARE(panel.openObjectIndex(), 2);
    QCOMPARE(panel.selectionKind(), 1);
    QCOMPARE(panel.selectionIndex(), 2);
    // …and (5, 1) turns into a selection.
    panel.setSelectionContext(5, 1);
    QCOMPARE(panel.selectionIndex(), 1);
    QCOMPARE(panel.openObjectIndex(), 1);
}

// The title has several sources with fixed rules: a snapshot's name is trimmed, an empty one
// becomes "Snapshot", and the clip's name stands before "whole clip" but gives way to a label such
// as "Zoom 2".
void StageControlPanelTest::contextHeader()
{
    StageControlPanel panel;
    panel.setSmartProject(recording::SmartProject());
    auto *title = panel.findChild<stage::anon::ElideLabel *>(QStringLiteral("contextTitle"));
    // The title cuts the fraction of a second off, so 75.9 s reads 1:15, where clockText rounds to
    // the nearest second.
    panel.showSnapshot(QString(), 75.9, false, false);
    QCOMPARE(title->fullText, QStringLiteral("Snapshot · 1:15"));
    panel.showSnapshot(QStringLiteral("  Login  "), 5, false, false);
    QCOMPARE(title->fullText, QStringLiteral("Login · 0:05"));
    panel.clearSnapshotContext();
    panel.setClipTitle(QStringLiteral(" Demo "));
    panel.setEditingLabel(QStringLiteral("WHOLE CLIP"));
    QCOMPARE(title->fullText, QStringLiteral("Demo · whole clip"));
    panel.setEditingLabel(QStringLiteral("Zoom 2"));
    QCOMPARE(title->fullText, QStringLiteral("Zoom 2"));
}

// The pill of the open object is repeated in a row of its own. The copy has to behave like the
// original: it shows the same title, is marked as on, and a click on it asks to close.
void StageControlPanelTest::stickyPillFollowsTheOpenObject()
{
    StageControlPanel panel;
    panel.resize(380, 420);
    panel.show();
    panel.setSmartProject(recording::SmartProject());
    auto *host = panel.findChild<QWidget *>(QStringLiteral("stickyRowHost"));
    panel.setSelectionContext(8, -1); // Sound: the last pill
    QCoreApplication::processEvents();
    QFrame *sticky = host->findChild<QFrame *>(QStringLiteral("objectPill"));
    QVERIFY(sticky);
    QCOMPARE(pillTitle(sticky), QStringLiteral("Sound"));
    QCOMPARE(sticky->property("on").toBool(), true);
    QSignalSpy selected(&panel, &StageControlPanel::objectSelected);
    sticky->findChild<QPushButton *>(QStringLiteral("objectPillBtn"))->click();
    QCOMPARE(selected.takeFirst(), QVariantList({0, -1}));
    // Reopening the same object keeps the sticky pill.
    panel.setSelectionContext(8, -1);
    QCOMPARE(host->findChild<QFrame *>(QStringLiteral("objectPill")), sticky);
    // The guarded pointer turns null once the pill is destroyed. The check waits with the event
    // loop running, since the old pill may be deleted a little later than it is replaced.
    QPointer<QFrame> old(sticky);
    panel.setSelectionContext(2, -1);
    QTRY_VERIFY(!old);
    const auto now = host->findChildren<QFrame *>(QStringLiteral("objectPill"));
    QCOMPARE(now.size(), 1);
    QCOMPARE(pillTitle(now.first()), QStringLiteral("Background"));
}

// The rows state when a tile brings its own colours. The project starts with #0B0B0F and #1C2230.
// Solid replaces the first by #2E3A6E, and Gradient coming from solid takes Aurora's pair.
// Animated coming from gradient, None, and Gradient on a style that is already gradient leave both
// as they are.
void StageControlPanelTest::backgroundTiles_data()
{
    QTest::addColumn<QString>("startStyle");
    QTest::addColumn<bool>("startOn");
    QTest::addColumn<QString>("tile");
    QTest::addColumn<QString>("style");
    QTest::addColumn<bool>("on");
    QTest::addColumn<QString>("color");
    QTest::addColumn<QString>("color2");
    QTest::newRow("solid from default seeds") << "solid" << false << "Solid" << "solid" << true << "#2E3A6E"
                                              << "#1C2230";
    QTest::newRow("gradient from solid seeds Aurora") << "solid" << true << "Gradient" << "gradient" << true
                                                      << "#7c6cf5" << "#34c873";
    QTest::newRow("animated from gradient keeps colours") << "gradient" << true << "Animated" << "animated" << true
                                                          << "#0B0B0F" << "#1C2230";
    QTest::newRow("none keeps the style") << "gradient" << true << "None" << "gradient" << false << "#0B0B0F"
                                          << "#1C2230";
    QTest::newRow("gradient after none, same style, no reseed") << "gradient" << false << "Gradient" << "gradient"
                                                                << true << "#0B0B0F" << "#1C2230";
}

// A tile can write the style, the switch and two colours, and still gives one changed(). None only
// switches the background off; the style stays stored, so choosing it again later brings back the
// same look.
void StageControlPanelTest::backgroundTiles()
{
    QFETCH(QString, startStyle);
    QFETCH(bool, startOn);
    QFETCH(QString, tile);
    QFETCH(QString, style);
    QFETCH(bool, on);
    QFETCH(QString, color);
    QFETCH(QString, color2);
    recording::SmartProject p;
    p.background.style = startStyle;
    p.background.enabled = startOn;
    StageControlPanel panel;
    panel.setSmartProject(p);
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    auto *button = named<QPushButton>(&panel, "Background style: " + tile);
    button->click();
    QCOMPARE(changed.count(), 1);
    const auto &bg = panel.smartProject().background;
    QCOMPARE(bg.style, style);
    QCOMPARE(bg.enabled, on);
    QCOMPARE(bg.color, color);
    QCOMPARE(bg.color2, color2);
    QVERIFY(button->isChecked());
    auto *options = panel.findChild<QWidget *>(QStringLiteral("backgroundOptions"));
    // Visibility is asked relative to the parent, because the Background card itself is not open
    // here and would hide the options from the panel's point of view.
    QCOMPARE(options->isVisibleTo(options->parentWidget()), on);
    if (style == QLatin1String("gradient") && on && color == QLatin1String("#7c6cf5"))
        QVERIFY(named<QPushButton>(&panel, "Gradient preset: Aurora")->isChecked());
}

// Presets are not stored as such: a preset counts as checked when both stored colours equal its
// own, whatever the case of the letters. The colours here mix upper and lower case for that
// reason.
void StageControlPanelTest::backgroundPresetsAndSwatches()
{
    recording::SmartProject p;
    p.background.enabled = true;
    p.background.style = QStringLiteral("gradient");
    p.background.color = QStringLiteral("#4AA3FF");
    p.background.color2 = QStringLiteral("#1c2230");
    StageControlPanel panel;
    panel.setSmartProject(p);
    // Case does not matter.
    QVERIFY(named<QPushButton>(&panel, "Gradient preset: Ocean")->isChecked());
    QVERIFY(!named<QPushButton>(&panel, "Gradient preset: Aurora")->isChecked());

    QList<QString> titles;
    QColor answer;
    // The chooser stands in for the colour dialog, so no modal window opens. It holds answer by
    // reference, so assigning answer later changes the next reply; the default, an invalid QColor,
    // stands for a cancelled dialog.
    panel.setColorChooser([&](const QColor &, QWidget *, const QString &title) {
        titles << title;
        return answer;
    });
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    // A cancelled dialog changes nothing.
    named<QPushButton>(&panel, "Gradient start colour")->click();
    QCOMPARE(changed.count(), 0);
    compareProjects(panel.smartProject(), p);
    // The start swatch edits the solid colour as well.
    answer = QColor(QStringLiteral("#A1B2C3"));
    named<QPushButton>(&panel, "Gradient start colour")->click();
    QCOMPARE(panel.smartProject().background.color, QStringLiteral("#a1b2c3"));
    // Solid and gradient share the first colour. A colour the user has chosen survives the move to
    // Solid, while the untouched default would have been replaced, as the rows of backgroundTiles
    // show.
    named<QPushButton>(&panel, "Background style: Solid")->click();
    QCOMPARE(panel.smartProject().background.color, QStringLiteral("#a1b2c3"));
    QCOMPARE(titles, QList<QString>({"Gradient start", "Gradient start"}));
    QCOMPARE(changed.count(), 2);

    // A preset writes both colours as listed.
    named<QPushButton>(&panel, "Background style: Gradient")->click();
    named<QPushButton>(&panel, "Gradient preset: Sunset")->click();
    QCOMPARE(panel.smartProject().background.color, QStringLiteral("#f0844b"));
    QCOMPARE(panel.smartProject().background.color2, QStringLiteral("#e85aa5"));

    // An unknown style with the background on checks Solid but hides the options.
    p.background.style = QStringLiteral("mosaic");
    panel.setSmartProject(p);
    QVERIFY(named<QPushButton>(&panel, "Background style: Solid")->isChecked());
    QVERIFY(!panel.findChild<QWidget *>(QStringLiteral("backgroundOptions"))->isVisibleTo(&panel));
}

// The switch on the pill turns the background on and off and touches nothing else: style and
// colour come back as they were. Switching off checks the None tile and empties the summary,
// although the style is still stored as animated.
void StageControlPanelTest::backgroundPillSwitch()
{
    recording::SmartProject p;
    p.background.style = QStringLiteral("animated");
    p.background.color = QStringLiteral("#111111");
    StageControlPanel panel;
    panel.setSmartProject(p);
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    auto *toggle = named<stage::StageSwitch>(&panel, "Background on");
    toggle->click();
    QCOMPARE(changed.count(), 1);
    QVERIFY(panel.smartProject().background.enabled);
    QCOMPARE(panel.smartProject().background.style, QStringLiteral("animated"));
    QCOMPARE(panel.smartProject().background.color, QStringLiteral("#111111"));
    QCOMPARE(pillSummary(panel, "Background"), QStringLiteral("Animated"));
    toggle->click();
    QCOMPARE(changed.count(), 2);
    QVERIFY(!panel.smartProject().background.enabled);
    QVERIFY(named<QPushButton>(&panel, "Background style: None")->isChecked());
    QCOMPARE(pillSummary(panel, "Background"), QString());
}

// The starting project has a preset colour in lower case and a style that no tile offers. The
// colour must still check Purple, and the unknown style must leave the three tiles unchecked
// instead of falling back to one.
void StageControlPanelTest::cursorCard()
{
    recording::SmartProject p;
    p.cursor.color = QStringLiteral("#7c6cf5");
    p.cursor.styleId = QStringLiteral("spotlight");
    StageControlPanel panel;
    panel.setSmartProject(p);
    QVERIFY(named<QPushButton>(&panel, "Cursor colour: Purple")->isChecked());
    auto *custom = static_cast<stage::anon::SwatchButton *>(named<QPushButton>(&panel, "Custom cursor colour"));
    QVERIFY(!custom->isChecked());
    // The custom swatch shows three dots as long as a preset is in use. Once it holds the cursor's
    // colour the text goes, as the expectations after the click show.
    QCOMPARE(custom->text, QStringLiteral("…"));
    for (const char *name : {"Arrow", "Glow", "Ring"})
        QVERIFY(!named<QPushButton>(&panel, QStringLiteral("Cursor style: %1").arg(QLatin1String(name)))->isChecked());

    QSignalSpy changed(&panel, &StageControlPanel::changed);
    panel.setColorChooser([](const QColor &, QWidget *, const QString &) { return QColor(QStringLiteral("#102030")); });
    custom->click();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(panel.smartProject().cursor.color, QStringLiteral("#102030"));
    QVERIFY(custom->isChecked());
    QVERIFY(custom->text.isEmpty());
    QVERIFY(!named<QPushButton>(&panel, "Cursor colour: Purple")->isChecked());
    for (const char *name : {"Arrow", "Glow", "Ring"}) {
        auto *tile = static_cast<stage::anon::CursorStyleTile *>(
            named<QPushButton>(&panel, QStringLiteral("Cursor style: %1").arg(QLatin1String(name))));
        // The preview colour is checked in the tile's field and in the dynamic property of the
        // same name, so the two have to be set together.
        QCOMPARE(tile->previewColor, QColor(QStringLiteral("#102030")));
        QCOMPARE(tile->property("previewColor").toString(), QStringLiteral("#102030"));
    }

    named<QPushButton>(&panel, "Cursor colour: White")->click();
    QCOMPARE(panel.smartProject().cursor.color, QStringLiteral("#FFFFFF"));
    named<QPushButton>(&panel, "Cursor style: Ring")->click();
    QCOMPARE(panel.smartProject().cursor.styleId, QStringLiteral("ring"));
    // Three edits so far: the custom colour, White and Ring. Repainting the tiles in a new colour
    // does not count as an edit.
    QCOMPARE(changed.count(), 3);

    // Cancelling the dialog re-checks the preset the model holds.
    panel.setColorChooser([](const QColor &, QWidget *, const QString &) { return QColor(); });
    custom->click();
    QCOMPARE(changed.count(), 3);
    QVERIFY(!custom->isChecked());
    QVERIFY(named<QPushButton>(&panel, "Cursor colour: White")->isChecked());
}

// Goes through the answers a file dialog can give: cancelled, a pipe, an oversized picture, a good
// picture from outside and one from the session folder. A refused answer must leave the project
// and the folder as they were.
void StageControlPanelTest::imageChooserRefusesAndCopies()
{
    QTemporaryDir session;
    QTemporaryDir outside;
    StageControlPanel panel;
    panel.setSessionFolder(session.path());
    panel.setSmartProject(recording::SmartProject());
    QString answer;
    QString filterSeen;
    QString captionSeen;
    panel.setImageChooser([&](QWidget *, const QString &caption, const QString &filter) {
        filterSeen = filter;
        captionSeen = caption;
        return answer;
    });
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    auto *imageTile = named<QPushButton>(&panel, "Background style: Image");

    // Cancelled: the None tile is checked again.
    imageTile->click();
    QCOMPARE(changed.count(), 0);
    QVERIFY(named<QPushButton>(&panel, "Background style: None")->isChecked());
    QCOMPARE(captionSeen, QStringLiteral("Choose background image"));
    QVERIFY(filterSeen.contains(QLatin1String("*.png")));
    // Cuts the patterns out of a filter such as "Images (*.png *.jpg)": the part after the
    // bracket, without the closing one, split at blanks. mid(2) turns "*.png" into "png", and Qt
    // must have a reader for it, so the dialog never offers a file that could not be shown.
    for (const QString &pattern : filterSeen.mid(filterSeen.indexOf('(') + 1).chopped(1).split(' ')) {
        const QByteArray format = pattern.mid(2).toLatin1();
        QVERIFY2(QImageReader::supportedImageFormats().contains(format), qPrintable(pattern));
    }

    // A FIFO is never opened for reading.
    const QString fifo = outside.filePath(QStringLiteral("pipe.png"));
    // Opening a FIFO for reading blocks until someone writes to it. If the panel tried, this test
    // would hang here instead of failing, so the kind of file has to be checked before opening.
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    answer = fifo;
    imageTile->click();
    QCOMPARE(changed.count(), 0);
    QVERIFY(panel.smartProject().background.image.isEmpty());

    // A 20000 x 20000 picture is beyond the allocation limit.
    const QString huge = outside.filePath(QStringLiteral("huge.png"));
    // 400 million pixels need 400 MB even at one byte each. The empty folder below shows that the
    // refusal comes before the copy, so no leftover file stays in the session.
    QVERIFY(writeLargePngHeader(huge, 20000, 20000));
    answer = huge;
    imageTile->click();
    QCOMPARE(changed.count(), 0);
    QCOMPARE(QDir(session.path()).entryList(QDir::Files), QStringList());

    // A picture from outside is copied in under a fresh name.
    QFile::copy(velmarinth::test::TestEnv::sourceDir() + QStringLiteral("/tests/edit/data/project_full.json"), session.filePath(QStringLiteral("background.png")));
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(QStringLiteral("#336699")));
    const QString source = outside.filePath(QStringLiteral("holiday.png"));
    QVERIFY(picture.save(source));
    answer = source;
    imageTile->click();
    QCOMPARE(changed.count(), 1);
    const auto &bg = panel.smartProject().background;
    QVERIFY(bg.enabled);
    QCOMPARE(bg.style, QStringLiteral("image"));
    QCOMPARE(QFileInfo(bg.image).fileName(), QStringLiteral("background_2.png"));
    // Both sides are made canonical because the temporary directory can be reached through a
    // symbolic link, and plain paths would then differ for the same folder.
    QCOMPARE(QFileInfo(bg.image).canonicalPath(), QFileInfo(session.path()).canonicalFilePath());
    QCOMPARE(recording::loadWallpaper(bg.image).pixelColor(3, 3), QColor(QStringLiteral("#336699")));
    QVERIFY(imageTile->isChecked());

    // A picture already in the session is used where it is.
    const QString inside = session.filePath(QStringLiteral("mine.png"));
    QVERIFY(picture.save(inside));
    answer = inside;
    imageTile->click();
    QCOMPARE(QFileInfo(panel.smartProject().background.image).fileName(), QStringLiteral("mine.png"));
    // The three files are background.png, background_2.png and mine.png.
    QCOMPARE(QDir(session.path()).entryList(QDir::Files).size(), 3); // no new copy
}

// The tile counts its decodes. Growing from 56 x 42 to 112 x 84 must rescale from the picture
// already in memory, and setting the same path again must not read the file a second time. Both
// matter because resizing and reloading happen often while the inspector is in use.
void StageControlPanelTest::pictureDecodedOncePerPath()
{
    QTemporaryDir dir;
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const QString path = dir.filePath(QStringLiteral("p.png"));
    QVERIFY(picture.save(path));
    stage::anon::StyleTile tile(stage::anon::StyleTile::Image);
    tile.resize(56, 42);
    tile.show();
    tile.setImagePath(path);
    QCOMPARE(tile.decodes, 1);
    QCOMPARE(tile.pixmap.size(), QSize(56, 42));
    tile.resize(112, 84);
    QCOMPARE(tile.decodes, 1);
    QCOMPARE(tile.pixmap.size(), QSize(112, 84));
    tile.setImagePath(path);
    QCOMPARE(tile.decodes, 1);
}

// The tiles on offer depend on the open object, and a click on one emits momentRequested with the
// object and a code; the panel adds nothing by itself.
void StageControlPanelTest::momentTiles()
{
    recording::SmartProject p;
    p.camera.track = QStringLiteral("webcam.mov");
    StageControlPanel panel;
    panel.setSmartProject(p);
    auto *grid = panel.findChild<QWidget *>(QStringLiteral("atGridHost"));
    // Reads the tiles in the order they were added to the grid, so the expected text also fixes
    // their order.
    auto tiles = [grid] {
        QStringList out;
        auto *layout = static_cast<QGridLayout *>(grid->layout());
        for (int i = 0; i < layout->count(); ++i)
            out << layout->itemAt(i)->widget()->accessibleName();
        return out.join(',');
    };
    panel.setSelectionContext(1, -1);
    QCOMPARE(tiles(), QStringLiteral("Zoom in here,Blur an area,Add text"));
    // The same first widget after the repeated call means that the tiles were kept. They are
    // rebuilt only when another object needs a different set.
    QWidget *first = static_cast<QGridLayout *>(grid->layout())->itemAt(0)->widget();
    panel.setSelectionContext(1, -1);
    QCOMPARE(static_cast<QGridLayout *>(grid->layout())->itemAt(0)->widget(), first);
    panel.setSelectionContext(3, -1);
    QCOMPARE(tiles(), QStringLiteral("Feature,Hide"));
    QSignalSpy requested(&panel, &StageControlPanel::momentRequested);
    static_cast<QPushButton *>(static_cast<QGridLayout *>(grid->layout())->itemAt(1)->widget())->click();
    QCOMPARE(requested.takeFirst(), QVariantList({3, QStringLiteral("hidden")}));
    panel.setSelectionContext(5, -1);
    QCOMPARE(tiles(), QStringLiteral("Zoom in here"));
    panel.setSelectionContext(7, -1);
    QCOMPARE(tiles(), QStringLiteral("Add text"));
    // Camera off at the playhead: no tiles, the box without a jump.
    panel.setSelectionContext(3, -1);
    // With the camera off at the playhead there is nothing to feature or hide, so the box takes
    // the place of the tiles. The -1 says that no later stretch exists, and the button to jump
    // there stays hidden.
    panel.setAnchor(true, -1);
    QVERIFY(!grid->isVisibleTo(&panel));
    QVERIFY(panel.findChild<QWidget *>(QStringLiteral("cameraOffBox"))->isVisibleTo(&panel));
    QVERIFY(!panel.findChild<QWidget *>(QStringLiteral("nextStretchButton"))->isVisibleTo(&panel));
}

// Banner and snapshot texts come from the user and may contain markup. The label is set to plain
// text, so the tags show as typed. A tooltip guesses its format from its content, so there the
// brackets have to be escaped.
void StageControlPanelTest::outsideTextStaysPlain()
{
    recording::SmartProject p;
    recording::CaptionItem banner;
    banner.text = QStringLiteral("<b>bold</b><img src=x>");
    p.captions = {banner};
    StageControlPanel panel;
    panel.setSmartProject(p);
    panel.setSelectionContext(7, -1);
    panel.setSelection(4, 0);
    auto *meta = panel.findChild<QLabel *>(QStringLiteral("objectMeta"));
    QCOMPARE(meta->textFormat(), Qt::PlainText);
    QVERIFY(meta->text().contains(QLatin1String("<b>bold</b>")));
    panel.setSelection(0, -1);
    panel.showSnapshot(QStringLiteral("<i>x</i>"), 1, false, false);
    auto *title = panel.findChild<stage::anon::ElideLabel *>(QStringLiteral("contextTitle"));
    QVERIFY(title->toolTip().contains(QLatin1String("&lt;i&gt;")));
}

// Small checks of the helpers the cards are built from, each on its own widget, without a panel
// around them.
void StageControlPanelTest::buildingBlocks()
{
    stage::anon::ElideLabel label;
    label.fullText = QStringLiteral("A long summary that does not fit");
    // A minimum width of 0 lets a long summary shrink with its row; otherwise the text would force
    // the whole inspector wider.
    QCOMPARE(label.minimumSizeHint().width(), 0);
    label.resize(0, 20);
    label.grab(); // paints nothing, does not crash
    label.resize(60, 20);
    QVERIFY(QFontMetrics(label.font()).elidedText(label.fullText, Qt::ElideRight, 60).endsWith(QChar(0x2026)));

    QWidget host;
    auto *flow = new stage::anon::FlowLayout(6, 6);
    host.setLayout(flow);
    QCOMPARE(flow->heightForWidth(100), 0);
    auto *wide = new QWidget;
    wide->setFixedSize(150, 20);
    flow->addWidget(wide);
    // The wide item of 150 px does not fit a line of 100 but still gets one to itself, so an
    // oversized item is placed and not dropped or looped over.
    for (int i = 0; i < 3; ++i) {
        auto *w = new QWidget;
        w->setFixedSize(22, 22);
        flow->addWidget(w);
    }
    // 150 alone on the first line; 3 x 22 + 2 x 6 = 78 on the second.
    QCOMPARE(flow->heightForWidth(100), 20 + 6 + 22);
    // At 400 px everything fits one line, 150 + 3 x (6 + 22) = 234, and the height is that of the
    // tallest item. An index past the end must give null, as Qt walks layouts until it meets one.
    QCOMPARE(flow->heightForWidth(400), 22);
    QVERIFY(flow->itemAt(9) == nullptr);

    QCOMPARE(stage::countPhrase(0, "banner", "banners"), QStringLiteral("none"));
    QCOMPARE(stage::countPhrase(1, "banner", "banners"), QStringLiteral("1 banner"));
    QCOMPARE(stage::countPhrase(2, "banner", "banners"), QStringLiteral("2 banners"));

    QSlider slider;
    slider.setRange(0, 1000);
    slider.setProperty("lo", 20.0);
    slider.setProperty("hi", 100.0);
    // Maps a value onto the slider's 0 to 1000 through its "lo" and "hi" properties: (48.235 - 20)
    // / 80 x 1000 = 352.9, cut to 352. A value beyond hi is clamped to 1000.
    stage::setSliderValue(&slider, 48.235);
    QCOMPARE(slider.value(), 352);
    stage::setSliderValue(&slider, 500);
    QCOMPARE(slider.value(), 1000);
    // Equal bounds leave no range to divide by, and the slider then has to sit at 0.
    slider.setProperty("hi", 20.0);
    stage::setSliderValue(&slider, 50);
    QCOMPARE(slider.value(), 0);

    QVERIFY(stage::inspectorIcon(QStringLiteral("no-such-icon"), 13, 1.0, Qt::white).isNull());
    QVERIFY(stage::outlineButton(QStringLiteral("x"), 24)->styleSheet().contains(QLatin1String("border-radius: 12px; padding: 0px 10px")));
    QVERIFY(stage::outlineButton(QStringLiteral("x"), 18)->styleSheet().contains(QLatin1String("padding: 0px 6px")));

    // A collapsible card toggles on a left press and on the keypad's Enter,
    // not on a right press.
    stage::anon::InspectorCard card(QStringLiteral("image"), Qt::white, QStringLiteral("Background"), 1.0);
    QVERIFY(!card.expanded);
    QTest::mousePress(card.head, Qt::RightButton);
    QVERIFY(!card.expanded);
    QTest::mousePress(card.head, Qt::LeftButton);
    QVERIFY(card.expanded);
    QTest::keyClick(card.head, Qt::Key_Enter, Qt::KeypadModifier);
    QVERIFY(!card.expanded);
    // A pinned card is open for good: the press that closed it before has no effect now.
    card.pinOpen();
    QTest::mousePress(card.head, Qt::LeftButton);
    QVERIFY(card.expanded);
}

// Each icon is opened, parsed and rendered, because a typo in the resource list, broken XML and a
// drawing that comes out empty are three separate ways for an icon to vanish.
void StageControlPanelTest::stageIconsResolve()
{
    const QStringList icons = {"zoom-in", "image", "cursor", "camera", "iphone", "text-banner", "volume", "pen",
                               "blur", "fullscreen", "eye-off"};
    for (const QString &name : icons) {
        QFile file(QStringLiteral(":/icons/stage/%1.svg").arg(name));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(name));
        QSvgRenderer renderer(file.readAll());
        QVERIFY2(renderer.isValid(), qPrintable(name));
        // An icon of 16 at a ratio of 2.0 has 32 x 32 real pixels. One pixel that is not fully
        // transparent is enough to show that something was drawn.
        const QImage icon = stage::inspectorIcon(name, 16, 2.0, QColor(Qt::red)).toImage();
        QCOMPARE(icon.size(), QSize(32, 32));
        bool drawn = false;
        for (int y = 0; y < 32 && !drawn; ++y)
            for (int x = 0; x < 32 && !drawn; ++x)
                drawn = qAlpha(icon.pixel(x, y)) > 0;
        QVERIFY2(drawn, qPrintable(name));
    }
}

// Renders the inspector for Screen and Background. The images are written only if
// VELMARINTH_GALLERY_DIR names a folder; without it the test still proves that both views paint at
// the requested size.
void StageControlPanelTest::renderToPng()
{
    const QString dir = qEnvironmentVariable("VELMARINTH_GALLERY_DIR");
    recording::SmartProject p;
    QVERIFY(loadFullProject(p));
    StageControlPanel panel;
    panel.resize(380, 1000);
    panel.show();
    panel.setSmartProject(p);
    panel.setTime(3.2);
    panel.setSelectionContext(1, -1);
    // Lets pending layout and repaint events run before the grab, since opening an object changes
    // which widgets are shown.
    QCoreApplication::processEvents();
    const QImage screen = panel.grab().toImage();
    panel.setSelectionContext(2, -1);
    QCoreApplication::processEvents();
    const QImage background = panel.grab().toImage();
    QCOMPARE(screen.size(), QSize(380, 1000));
    if (!dir.isEmpty()) {
        QVERIFY(screen.save(QDir(dir).filePath(QStringLiteral("inspector_screen.png"))));
        QVERIFY(background.save(QDir(dir).filePath(QStringLiteral("inspector_background.png"))));
    }
}

namespace {

// Times in milliseconds. The same type serves the camera's and the iPhone's moments.
recording::CameraSpan cameraSpan(qint64 start, qint64 end, qint64 easeMs)
{
    recording::CameraSpan span;
    span.start = start;
    span.end = end;
    span.easeMs = easeMs;
    return span;
}

// An empty colour is a valid value and counts as white; the default scale is 1.0.
recording::CaptionItem banner(const QString &text, const QString &color = QString(), double scale = 1.0)
{
    recording::CaptionItem c;
    c.text = text;
    c.color = color;
    c.scale = scale;
    return c;
}

// Twelve seconds with both recordings. The file names only mark the tracks as present, which is
// enough to enable the cards; no such files exist here.
recording::SmartProject withCameraAndPhone()
{
    recording::SmartProject p;
    p.duration = 12.0;
    p.camera.track = QStringLiteral("webcam.mov");
    p.camera.enabled = true;
    p.iphone.path = QStringLiteral("iphone.mp4");
    p.iphone.enabled = true;
    return p;
}

// Joins the names of several checked buttons with "+", so a group that lets two stay checked fails
// with both names in the message. Nothing checked gives "none".
QString checkedName(const QList<QPushButton *> &buttons)
{
    QString out;
    for (QPushButton *b : buttons) {
        if (b->isChecked())
            out += (out.isEmpty() ? QString() : QStringLiteral("+")) + b->accessibleName();
    }
    return out.isEmpty() ? QStringLiteral("none") : out;
}

// Collects a group of buttons by the common start of their accessible names, in the order
// findChildren returns them. momentPage picks chips by position from such a list, so the order
// matters.
template <typename T = QPushButton>
QList<QPushButton *> namedPrefix(QWidget *root, const QString &prefix)
{
    QList<QPushButton *> out;
    const auto all = root->findChildren<QPushButton *>();
    for (QPushButton *b : all) {
        if (b->accessibleName().startsWith(prefix))
            out << b;
    }
    return out;
}

} // namespace

// Starts from the four corners of the 3 x 3 grid. Arrows move by one cell and stop at the edge
// without wrapping, so each corner has two directions that do nothing, given by an empty target.
// The codes are those of the camera: 4 top centre, 5 middle left, 6 middle right, 7 bottom centre.
void StageControlPanelTest::gridArrowKeys_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("to"); // empty: nothing changes
    QTest::addColumn<int>("code");
    QTest::newRow("top left, right") << "Top left" << int(Qt::Key_Right) << "Top centre" << 4;
    QTest::newRow("top left, down") << "Top left" << int(Qt::Key_Down) << "Middle left" << 5;
    QTest::newRow("top left, left") << "Top left" << int(Qt::Key_Left) << "" << 0;
    QTest::newRow("top left, up") << "Top left" << int(Qt::Key_Up) << "" << 0;
    QTest::newRow("top right, left") << "Top right" << int(Qt::Key_Left) << "Top centre" << 4;
    QTest::newRow("top right, right") << "Top right" << int(Qt::Key_Right) << "" << 0;
    QTest::newRow("top right, up") << "Top right" << int(Qt::Key_Up) << "" << 0;
    QTest::newRow("bottom left, up") << "Bottom left" << int(Qt::Key_Up) << "Middle left" << 5;
    QTest::newRow("bottom left, down") << "Bottom left" << int(Qt::Key_Down) << "" << 0;
    QTest::newRow("bottom left, left") << "Bottom left" << int(Qt::Key_Left) << "" << 0;
    QTest::newRow("bottom right, up") << "Bottom right" << int(Qt::Key_Up) << "Middle right" << 6;
    QTest::newRow("bottom right, left") << "Bottom right" << int(Qt::Key_Left) << "Bottom centre" << 7;
    QTest::newRow("bottom right, right") << "Bottom right" << int(Qt::Key_Right) << "" << 0;
    QTest::newRow("bottom right, down") << "Bottom right" << int(Qt::Key_Down) << "" << 0;
}

// The camera and the iPhone use the same kind of grid but store the cell differently, so one key
// press is sent to each and both results are compared.
void StageControlPanelTest::gridArrowKeys()
{
    QFETCH(QString, from);
    QFETCH(int, key);
    QFETCH(QString, to);
    QFETCH(int, code);
    recording::SmartProject p = withCameraAndPhone();
    StageControlPanel panel;
    panel.setSmartProject(p);
    auto *start = named<QPushButton>(&panel, "Camera position: " + from);
    auto *phoneStart = named<QPushButton>(&panel, "iPhone position: " + from);
    QVERIFY(start && phoneStart);
    start->click();
    phoneStart->click();
    // Taken after the two clicks, which may have moved the cells, so that the edge rows compare
    // with the true starting state. The spy is created after them for the same reason.
    const recording::SmartProject before = panel.smartProject();
    QSignalSpy changed(&panel, &StageControlPanel::changed);

    QTest::keyClick(start, Qt::Key(key));
    QTest::keyClick(phoneStart, Qt::Key(key));
    // At the edge the key must also keep the starting cell checked, otherwise the grid would look
    // as if nothing were chosen.
    if (to.isEmpty()) {
        QCOMPARE(changed.count(), 0);
        compareProjects(panel.smartProject(), before);
        QVERIFY(start->isChecked());
        return;
    }
    QCOMPARE(changed.count(), 2);
    QCOMPARE(int(panel.smartProject().camera.layout), code);
    // A value of -1 for cx and cy means not placed by hand; choosing a cell has to reset them, or
    // the old free position would still count.
    QCOMPARE(panel.smartProject().camera.cx, -1.0);
    QCOMPARE(panel.smartProject().camera.cy, -1.0);
    auto *target = named<QPushButton>(&panel, "Camera position: " + to);
    QVERIFY(target->isChecked());
    QVERIFY(!start->isChecked());
    // The phone's grid stores its text code for the same cell.
    static const QHash<int, QString> texts{{4, "tc"}, {5, "ml"}, {6, "mr"}, {7, "bc"}};
    QCOMPARE(panel.smartProject().iphone.layout, texts.value(code));
}

// Goes from what the card shows to what it writes, then to the two ways it gets disabled: the
// camera switched off, and no camera recording at all.
void StageControlPanelTest::cameraCardShowsTheProject()
{
    StageControlPanel panel;
    recording::SmartProject p = withCameraAndPhone();
    panel.setSmartProject(p);
    const QList<QPushButton *> cells = namedPrefix(&panel, "Camera position: ");
    const QList<QPushButton *> shapes = namedPrefix(&panel, "Camera shape: ");
    QCOMPARE(cells.size(), 9);
    QCOMPARE(shapes.size(), 3);
    // A new project: Bottom right, Circle, 15%.
    QCOMPARE(checkedName(cells), QStringLiteral("Camera position: Bottom right"));
    QCOMPARE(checkedName(shapes), QStringLiteral("Camera shape: Circle"));
    QCOMPARE(readout(named<QSlider>(&panel, "Camera size")), QStringLiteral("15%"));

    // Shapes match within 0.01; a hand-placed camera checks no cell.
    p.camera.round = 0.3;
    // A cy of 0.0 is a real position at the edge, so the test for a hand-placed camera may not
    // take zero as unset. The roundness of 0.3 is near none of the three shapes, while 0.185 below
    // is within 0.01 of Rounded.
    p.camera.cx = 0.4;
    p.camera.cy = 0.0;
    panel.setSmartProject(p);
    QCOMPARE(checkedName(shapes), QStringLiteral("none"));
    QCOMPARE(checkedName(cells), QStringLiteral("none"));
    p.camera.round = 0.185;
    panel.setSmartProject(p);
    QCOMPARE(checkedName(shapes), QStringLiteral("Camera shape: Rounded"));

    QSignalSpy changed(&panel, &StageControlPanel::changed);
    named<QPushButton>(&panel, "Camera position: Centre")->click();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(int(panel.smartProject().camera.layout), 8);
    QCOMPARE(panel.smartProject().camera.cx, -1.0);
    QCOMPARE(panel.smartProject().camera.cy, -1.0);
    named<QPushButton>(&panel, "Camera shape: Square")->click();
    QCOMPARE(panel.smartProject().camera.round, 0.0);
    named<QSlider>(&panel, "Camera size")->setValue(1000);
    QCOMPARE(panel.smartProject().camera.size, 0.5);
    QCOMPARE(readout(named<QSlider>(&panel, "Camera size")), QStringLiteral("50%"));
    named<stage::StageSwitch>(&panel, "Mirror camera")->click();
    QCOMPARE(panel.smartProject().camera.mirror, true);
    // Four edits: position, shape, size and mirror.
    QCOMPARE(changed.count(), 4);

    // Turning the camera off through its pill disables the options, keeping them.
    named<stage::StageSwitch>(&panel, "Camera on")->click();
    // Switching off disables the controls but keeps their values, so the camera comes back with
    // the size it had.
    QCOMPARE(panel.smartProject().camera.enabled, false);
    QVERIFY(!named<QSlider>(&panel, "Camera size")->isEnabled());
    QCOMPARE(panel.smartProject().camera.size, 0.5);

    // No camera recording: the card is disabled with its tooltip.
    p.camera.track.clear();
    panel.setSmartProject(p);
    QVERIFY(!named<QPushButton>(&panel, "Camera position: Centre")->isEnabled());
}

// A size of -1 is automatic. The slider has to show some number for it, but only a move by the
// user may replace the -1 with a fixed size.
void StageControlPanelTest::iphoneCardSizeAndCells()
{
    recording::SmartProject p = withCameraAndPhone();
    p.iphone.size = -1;
    StageControlPanel panel;
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    panel.setSmartProject(p);
    auto *size = named<QSlider>(&panel, "iPhone size");
    QCOMPARE(readout(size), QStringLiteral("38"));
    // Showing an automatic size keeps it automatic.
    QCOMPARE(panel.smartProject().iphone.size, -1.0);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(checkedName(namedPrefix(&panel, "iPhone position: ")), QStringLiteral("none"));

    // With a recorded position the shown size follows the sample: a width of 0.475 reads 60, where
    // a phone without samples read 38. An unknown layout such as "zz" checks no cell.
    recording::TrackSample sample;
    sample.w = 0.475;
    p.iphone.track = {sample};
    p.iphone.layout = QStringLiteral("zz");
    panel.setSmartProject(p);
    QCOMPARE(readout(size), QStringLiteral("60"));
    QCOMPARE(checkedName(namedPrefix(&panel, "iPhone position: ")), QStringLiteral("none"));
    p.iphone.layout = QStringLiteral("mr");
    panel.setSmartProject(p);
    QCOMPARE(checkedName(namedPrefix(&panel, "iPhone position: ")), QStringLiteral("iPhone position: Middle right"));

    size->setValue(1000);
    QCOMPARE(changed.count(), 1);
    // The slider's end is 0.9. The small tolerance allows for rounding, as the value is computed
    // from the slider's position.
    QVERIFY(qAbs(panel.smartProject().iphone.size - 0.9) < 1e-12);
    named<stage::StageSwitch>(&panel, "iPhone device frame")->click();
    QCOMPARE(panel.smartProject().iphone.frame, true);
    QCOMPARE(changed.count(), 2);
}

// One page serves camera, iPhone and annotation moments. The same fade slider and the same jump
// button act on whatever kind is selected, so the test changes the kind and checks that the write
// lands in the right list and the other one stays untouched.
void StageControlPanelTest::momentPage()
{
    recording::SmartProject p = withCameraAndPhone();
    p.camera.spans = {cameraSpan(1000, 4000, 300), cameraSpan(9000, 12000, 0)};
    p.iphone.spans = {cameraSpan(2500, 5000, 0)};
    recording::AnnotationSpan a;
    a.startMs = 7250;
    a.endMs = 9000;
    p.annotations = {a};
    StageControlPanel panel;
    panel.setSmartProject(p);
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    QSignalSpy jumps(&panel, &StageControlPanel::jumpRequested);
    QSignalSpy lengths(&panel, &StageControlPanel::momentLengthRequested);
    auto *fade = named<QSlider>(&panel, "Camera moment fade");
    auto *jump = named<QPushButton>(&panel, "Jump to the start of this moment");
    const QList<QPushButton *> chips = namedPrefix(&panel, "Moment length: ");
    QCOMPARE(chips.size(), 5);

    // The first span runs from 1 s to 4 s, so the 3 s chip is checked. Jump positions are emitted
    // in seconds, 1000 ms as 1.0.
    panel.setSelection(3, 0);
    QCOMPARE(fade->value(), 300);
    QCOMPARE(checkedName(chips), QStringLiteral("Moment length: 3 s"));
    QCOMPARE(changed.count(), 0);
    fade->setValue(500);
    QCOMPARE(panel.smartProject().camera.spans.at(0).easeMs, 500);
    QCOMPARE(changed.count(), 1);
    jump->click();
    QCOMPARE(jumps.takeFirst().at(0).toDouble(), 1.0);

    // The second stretch ends at the recording's end: "To end".
    panel.setSelection(3, 1);
    QCOMPARE(checkedName(chips), QStringLiteral("Moment length: To end"));
    // This span, 9 s to 12 s, is 3 s long as well, but as it reaches the end of the 12 s recording
    // "To end" was checked. Clicking a chip only asks for a length, with -1 for the end; the
    // chip's check moves at once while the stored span waits for the viewer.
    chips.at(1)->click();
    QCOMPARE(lengths.takeFirst().at(0).toDouble(), 3.0);
    QCOMPARE(checkedName(chips), QStringLiteral("Moment length: 3 s"));
    chips.at(4)->click();
    QCOMPARE(lengths.takeFirst().at(0).toDouble(), -1.0);
    QCOMPARE(checkedName(chips), QStringLiteral("Moment length: To end"));
    QCOMPARE(panel.smartProject().camera.spans.at(1).end, 12000); // the viewer applies lengths

    panel.setSelection(5, 0);
    jump->click();
    QCOMPARE(jumps.takeFirst().at(0).toDouble(), 2.5);
    fade->setValue(200);
    QCOMPARE(panel.smartProject().iphone.spans.at(0).easeMs, 200);
    QCOMPARE(panel.smartProject().camera.spans.at(0).easeMs, 500);

    panel.setSelection(6, 0);
    auto *page = panel.findChild<QWidget *>(QStringLiteral("momentPage"));
    // Annotations have no fade here, so the slider is hidden for them, while the jump still works:
    // 7250 ms gives 7.25.
    QVERIFY(!fade->isVisibleTo(page));
    jump->click();
    QCOMPARE(jumps.takeFirst().at(0).toDouble(), 7.25);

    // No valid selection: the jump emits nothing, the fade writes nothing.
    panel.setSelection(0, -1);
    jump->click();
    QCOMPARE(jumps.count(), 0);
    const int before = changed.count();
    fade->setValue(900);
    QCOMPARE(changed.count(), before);
}

// Objects 1, 3 and 4 are screen, camera and iPhone. Extra widths of 40 and 100 px are included
// because text that wraps at the narrow width may sit on one line at the wider ones, which changes
// the height a tile needs.
void StageControlPanelTest::momentTileTextFits_data()
{
    QTest::addColumn<int>("object");
    QTest::addColumn<int>("extra");
    // The inspector at its own width (where its content is laid out at its
    // minimum), then wider.
    for (int object : {1, 3, 4}) {
        for (int extra : {0, 40, 100}) {
            const QString name = QStringLiteral("object %1, width hint + %2").arg(object).arg(extra);
            QTest::newRow(qPrintable(name)) << object << extra;
        }
    }
}

void StageControlPanelTest::momentTileTextFits()
{
    // Every tile shows its whole title and description: each label is as
    // big as its text needs at the width it got, and lies inside its tile.
    // "Camera off for 4 s" wraps to a second line at the inspector's width,
    // which a tile held at its one-line size hint cut off.
    QFETCH(int, object);
    QFETCH(int, extra);
    StageControlPanel panel;
    panel.setSmartProject(withCameraAndPhone());
    panel.setSelectionContext(object, -1);
    panel.resize(panel.sizeHint().width() + extra, 900);
    panel.show();
    // The labels get their final sizes only when the window has been laid out, so measuring has to
    // wait for it.
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    auto *grid = panel.findChild<QWidget *>(QStringLiteral("atGridHost"));
    QVERIFY(grid && grid->isVisibleTo(&panel));
    auto *layout = static_cast<QGridLayout *>(grid->layout());
    QVERIFY(layout->count() >= 2);
    for (int i = 0; i < layout->count(); ++i) {
        QWidget *tile = layout->itemAt(i)->widget();
        QVERIFY(tile->isVisibleTo(&panel));
        int texts = 0;
        for (QLabel *label : tile->findChildren<QLabel *>()) {
            if (label->text().isEmpty())
                continue; // the icon chip and the lane dot
            ++texts;
            const QRect room = label->contentsRect();
            const int flags = (label->wordWrap() ? int(Qt::TextWordWrap) : 0) | int(label->alignment());
            // Measures the text again with the label's own font and the width it was given. The
            // height of 10000 is simply more than any text needs, so the result is the true height
            // after wrapping. Labels without word wrap are measured on one line.
            const QRect needed =
                label->fontMetrics().boundingRect(QRect(0, 0, room.width(), 10000), flags, label->text());
            const QString what = QStringLiteral("%1 / \"%2\": %3x%4 for text that needs %5x%6, in a %7x%8 tile")
                                     .arg(tile->accessibleName(), label->text())
                                     .arg(room.width())
                                     .arg(room.height())
                                     .arg(needed.width())
                                     .arg(needed.height())
                                     .arg(tile->width())
                                     .arg(tile->height());
            QVERIFY2(needed.width() <= room.width() && needed.height() <= room.height(), qPrintable(what));
            // A label can be big enough and still stick out of its tile, so its rectangle is also
            // moved into the tile's coordinates and checked against the tile's own.
            const QRect inTile(label->mapTo(tile, QPoint(0, 0)), label->size());
            QVERIFY2(tile->rect().contains(inTile), qPrintable(what));
        }
        // Guards the loop above: if the labels were renamed or left empty, nothing would be
        // measured and the test would pass for no reason.
        QCOMPARE(texts, 2); // the title and the description
    }
}

// The new end is start plus hold, cut at the recording's end, but at least 100 ms after the start.
// So 7000 + 10000 is cut to 12000, and a zoom at 11950 ends at 12050 although the recording stops
// at 12000. A duration of 0 means unknown and cuts nothing. Position 500 is 5.25 s, halfway
// between 0.5 and 10.
void StageControlPanelTest::zoomHold_data()
{
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<double>("duration");
    QTest::addColumn<int>("position"); // of the Hold slider, 0..1000 over 0.5..10 s
    QTest::addColumn<qint64>("expected");
    QTest::newRow("10 s from 5 s before the end of 12 s") << qint64(7000) << qint64(8000) << 12.0 << 1000 << qint64(12000);
    QTest::newRow("the 100 ms minimum wins over the end") << qint64(11950) << qint64(12000) << 12.0 << 1000 << qint64(12050);
    QTest::newRow("duration unknown") << qint64(7000) << qint64(8000) << 0.0 << 1000 << qint64(17000);
    QTest::newRow("shortest hold") << qint64(2000) << qint64(9000) << 12.0 << 0 << qint64(2500);
    QTest::newRow("a zoom longer than 10 s is shortened") << qint64(0) << qint64(30000) << 60.0 << 500 << qint64(5250);
}

// Selecting a zoom fills the slider, even with a value it has to clamp, and must not write that
// value back: a zoom of 30 s stays 30 s until the slider is moved.
void StageControlPanelTest::zoomHold()
{
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    QFETCH(double, duration);
    QFETCH(int, position);
    QFETCH(qint64, expected);
    recording::SmartProject p;
    p.duration = duration;
    p.zoom.segments = {zoom(start, end, false)};
    StageControlPanel panel;
    panel.setSmartProject(p);
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    QSignalSpy spans(&panel, &StageControlPanel::selectionSpanEdited);
    panel.setSelection(1, 0);
    auto *hold = named<QSlider>(&panel, "Zoom hold duration");
    // Selecting writes nothing and emits nothing.
    QCOMPARE(changed.count(), 0);
    compareProjects(panel.smartProject(), p);
    if (end - start > 10000)
        QCOMPARE(hold->value(), 1000); // a longer zoom shows the slider at its end
    // A slider emits nothing when set to the value it already has. If selecting has put it at the
    // wanted position, it is first moved by one step, so that the next call is a real move.
    if (hold->value() == position)
        hold->setValue(position == 0 ? 1 : position - 1);
    hold->setValue(position);
    QCOMPARE(panel.smartProject().zoom.segments.at(0).endMs, expected);
    // One or two moves have been made, depending on that extra step, so the counts are compared
    // with each other: each write of a length announces itself through both signals.
    QCOMPARE(spans.count(), changed.count());
    QVERIFY(changed.count() >= 1);
}

// Two sliders for similar things: Intensity sets the project's level together with the zooms not
// set by hand, Level sets the selected zoom alone.
void StageControlPanelTest::zoomIntensityLevelAndBlur()
{
    recording::SmartProject p;
    p.zoom.segments = {zoom(0, 1000, false), zoom(2000, 3000, true), zoom(4000, 5000, false)};
    p.zoom.segments[1].level = 1.5;
    recording::BlurItem blur;
    blur.strength = 0.6;
    p.blurs = {blur};
    StageControlPanel panel;
    panel.setSmartProject(p);
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    auto *intensity = named<QSlider>(&panel, "Zoom intensity");
    QCOMPARE(readout(intensity), QStringLiteral("2.0×"));
    // The slider covers 1 to 4, so 3.0 sits at 2 / 3 x 1000, rounded to 667, which reads back as
    // 3.001. Later checks therefore compare with v, the value really stored, and not with 3.0.
    intensity->setValue(int(std::round((3.0 - 1) / 3 * 1000)));
    const double v = stage::sliderValue(intensity);
    QVERIFY(qAbs(v - 3.0) < 0.01);
    QCOMPARE(readout(intensity), QStringLiteral("3.0×"));
    QCOMPARE(panel.smartProject().zoom.level, v);
    QCOMPARE(panel.smartProject().zoom.segments.at(0).level, v);
    QCOMPARE(panel.smartProject().zoom.segments.at(1).level, 1.5); // set by hand
    QCOMPARE(panel.smartProject().zoom.segments.at(2).level, v);
    QCOMPARE(changed.count(), 1);

    // The Level slider edits only the selected zoom.
    panel.setSelection(1, 2);
    QCOMPARE(changed.count(), 1);
    auto *level = named<QSlider>(&panel, "Zoom level");
    // The end of the Level slider is 4.0. The other zooms keep their values, and the project still
    // has one change per move.
    level->setValue(1000);
    QCOMPARE(panel.smartProject().zoom.segments.at(2).level, 4.0);
    QCOMPARE(panel.smartProject().zoom.segments.at(0).level, v);
    QCOMPARE(changed.count(), 2);

    // The blur page: 60% shown, the strength written only by a move.
    panel.setSelection(2, 0);
    auto *strength = named<QSlider>(&panel, "Blur strength");
    QCOMPARE(changed.count(), 2);
    QCOMPARE(panel.smartProject().blurs.at(0).strength, 0.6);
    strength->setValue(1000);
    QCOMPARE(panel.smartProject().blurs.at(0).strength, 1.0);
    QCOMPARE(changed.count(), 3);
    // A stale selection (the zoom page's slider while a blur is selected) writes nothing.
    level->setValue(0);
    QCOMPARE(panel.smartProject().zoom.segments.at(2).level, 4.0);
    QCOMPARE(changed.count(), 3);
}

// Text is saved in two stages: a pause in typing stores it as it stands, and finishing with Return
// trims it. The test follows both stages and then the cases where the selection changes while text
// is still waiting.
void StageControlPanelTest::bannerTextTyping()
{
    recording::SmartProject p;
    p.captions = {banner("First"), banner("Second"), banner(QString())};
    StageControlPanel panel;
    panel.setSmartProject(p);
    panel.setSelection(4, 0);
    auto *edit = named<QLineEdit>(&panel, "Banner text");
    QVERIFY(edit);
    QCOMPARE(edit->text(), QStringLiteral("First"));
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    QSignalSpy edited(&panel, &StageControlPanel::textContentEdited);

    // Typing, then a pause: one change; the blanks stay until editing finishes.
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("  Hello "));
    QCOMPARE(changed.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 5000);
    QCOMPARE(edited.count(), 1);
    QCOMPARE(panel.smartProject().captions.at(0).text, QStringLiteral("  Hello "));
    // Return ends the editing. Storing the trimmed text is a second change, and the field shows
    // the trimmed text as well.
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(panel.smartProject().captions.at(0).text, QStringLiteral("Hello"));
    QCOMPARE(edit->text(), QStringLiteral("Hello"));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(edited.count(), 2);

    // An empty text is refused when editing finishes.
    edit->clear();
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(edit->text(), QStringLiteral("Hello"));
    QCOMPARE(edit->toolTip(), QStringLiteral("A banner needs some text — restored the previous wording."));
    QCOMPARE(panel.smartProject().captions.at(0).text, QStringLiteral("Hello"));
    QCOMPARE(changed.count(), 2);

    // Typed text and another banner selected before the timer: the owner
    // flushes first and the first banner keeps the text.
    QTest::keyClicks(edit, QStringLiteral("!"));
    // Flushing before the selection changes is the owner's duty: while the first banner is still
    // selected the waiting text can be stored where it belongs.
    panel.flushPendingEdits();
    panel.setSelection(4, 1);
    QCOMPARE(panel.smartProject().captions.at(0).text, QStringLiteral("Hello!"));
    QCOMPARE(panel.smartProject().captions.at(1).text, QStringLiteral("Second"));
    QCOMPARE(edit->text(), QStringLiteral("Second"));
    QCOMPARE(edited.count(), 3);
    // Without a flush, selecting never carries the text into the next banner.
    QTest::keyClicks(edit, QStringLiteral("?"));
    panel.setSelection(4, 0);
    // Gives a timer left over from the typing time to fire. If it did, it would write "Second?" or
    // the text of the wrong banner.
    QTest::qWait(400);
    QCOMPARE(panel.smartProject().captions.at(1).text, QStringLiteral("Second"));
    QCOMPARE(panel.smartProject().captions.at(0).text, QStringLiteral("Hello!"));

    // A banner whose text is already empty: clearing and Return does nothing.
    panel.setSelection(4, 2);
    const int before = changed.count();
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(changed.count(), before);
    QCOMPARE(edit->text(), QString());
}

// The first banner has a preset colour in lower case and a scale above the slider's range, the
// second a free colour and a scale below it. Showing them must clamp the slider only and never the
// stored scale.
void StageControlPanelTest::bannerStyleAndSwatches()
{
    recording::SmartProject p;
    p.captions = {banner("Sun", "#ffd24d", 2.5), banner("Custom", "#123456", 0.4), banner("White")};
    p.captions[0].font = QStringLiteral("mono");
    StageControlPanel panel;
    // Created before the project is loaded, so loading and selecting count too and must stay at
    // zero changes.
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    panel.setSmartProject(p);
    const QList<QPushButton *> fonts = namedPrefix(&panel, "Caption font: ");
    const QList<QPushButton *> swatches = namedPrefix(&panel, "Caption colour: ");
    auto *custom = named<stage::anon::SwatchButton>(&panel, "Custom caption colour");
    auto *size = named<QSlider>(&panel, "Caption size");
    QCOMPARE(fonts.size(), 4);
    QCOMPARE(swatches.size(), 6);

    panel.setSelection(4, 0);
    QCOMPARE(checkedName(fonts), QStringLiteral("Caption font: Mono"));
    QCOMPARE(checkedName(swatches), QStringLiteral("Caption colour: Sun"));
    QVERIFY(!custom->isChecked());
    QCOMPARE(custom->text, QStringLiteral("…"));
    // The slider shows 180% but the banner keeps its scale.
    QCOMPARE(panel.smartProject().captions.at(0).scale, 2.5);

    panel.setSelection(4, 1);
    QCOMPARE(checkedName(swatches), QStringLiteral("none"));
    QVERIFY(custom->isChecked());
    QCOMPARE(custom->color, QColor("#123456"));
    QCOMPARE(checkedName(fonts), QStringLiteral("Caption font: Sans"));
    QCOMPARE(panel.smartProject().captions.at(1).scale, 0.4);
    QCOMPARE(changed.count(), 0);
    compareProjects(panel.smartProject(), p);

    // Edits of the selected banner.
    named<QPushButton>(&panel, "Caption font: Serif")->click();
    QCOMPARE(panel.smartProject().captions.at(1).font, QStringLiteral("serif"));
    named<QPushButton>(&panel, "Caption colour: Mint")->click();
    QCOMPARE(panel.smartProject().captions.at(1).color, QStringLiteral("#6FE0A8"));
    QCOMPARE(checkedName(swatches), QStringLiteral("Caption colour: Mint"));
    QVERIFY(!custom->isChecked());
    size->setValue(500);
    QCOMPARE(panel.smartProject().captions.at(1).scale, 1.2);
    // Three edits so far: the font, the colour and the size. The two banners that are not selected
    // are not part of them.
    QCOMPARE(changed.count(), 3);

    // The custom swatch: a cancelled dialog restores the checks; a colour is stored lower case.
    QColor answer;
    panel.setColorChooser([&](const QColor &initial, QWidget *, const QString &title) {
        // QCOMPARE contains a plain return, which does not compile in a function that returns a
        // QColor. The inner lambda returns nothing, so the checks can run there before the answer
        // is given.
        [&] { QCOMPARE(title, QStringLiteral("Caption colour")); QCOMPARE(initial, QColor("#6FE0A8")); }();
        return answer;
    });
    custom->click();
    QCOMPARE(changed.count(), 3);
    QCOMPARE(checkedName(swatches), QStringLiteral("Caption colour: Mint"));
    QVERIFY(!custom->isChecked());
    answer = QColor("#7C6CF5");
    custom->click();
    QCOMPARE(changed.count(), 4);
    QCOMPARE(panel.smartProject().captions.at(1).color, QStringLiteral("#7c6cf5"));
    QVERIFY(custom->isChecked());
    // The chosen #7c6cf5 reaches a contrast of only about 4.41 against #1A1A1A, below the limit of
    // 4.5, so the warning has to show.
    auto *warning = panel.findChild<QLabel *>(QStringLiteral("bannerContrastWarning"));
    QVERIFY(!warning->isHidden());
}

// Checks the contrast formula against an independent implementation, then checks that the warning
// follows from it for the same colours. Where node or the package is not installed the test is
// skipped.
void StageControlPanelTest::contrastWarning()
{
    // The reference: the npm package wcag-contrast, run by node.
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString modules = velmarinth::test::TestEnv::sourceDir() + QStringLiteral("/tests/node_modules");
    if (node.isEmpty() || !QFile::exists(modules + QStringLiteral("/wcag-contrast/package.json")))
        QSKIP("node or the wcag-contrast package is missing (scripts/deps.sh installs it)");

    // The order matters further down: entries 0 to 5 are the preset colours, 6 is the accent and 7
    // a dark grey.
    QStringList colours{"#FFFFFF", "#C9C2FF", "#FFD24D", "#6FE0A8", "#7CC4FF", "#FFA3C0", "#7C6CF5", "#333333",
                        "#1A1A1A", "#000000"};
    // A fixed seed gives the same 200 colours on each run, so a failure can be repeated.
    QRandomGenerator rng(61);
    for (int i = 0; i < 200; ++i)
        colours << QColor::fromRgb(rng.bounded(256), rng.bounded(256), rng.bounded(256)).name(QColor::HexRgb);
    QProcess peer;
    peer.setWorkingDirectory(velmarinth::test::TestEnv::sourceDir() + QStringLiteral("/tests"));
    // The script prints one ratio per line for the colours given as arguments. The "--" ends
    // node's own options, so the colours reach the script.
    QStringList args{QStringLiteral("-e"),
                     QStringLiteral("const w = require('wcag-contrast');"
                                    "for (const c of process.argv.slice(1)) console.log(w.hex(c, '#1A1A1A'));"),
                     QStringLiteral("--")};
    args += colours;
    peer.start(node, args);
    QVERIFY(peer.waitForFinished(60000));
    QCOMPARE(peer.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(peer.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), colours.size());

    recording::SmartProject p;
    // Banner i has colour i, which lets the loop select the banner that belongs to each line of
    // output. One more banner without a colour is added at the end.
    for (const QString &c : colours)
        p.captions << banner(QStringLiteral("x"), c);
    p.captions << banner(QStringLiteral("empty colour counts as white"));
    StageControlPanel panel;
    panel.setSmartProject(p);
    auto *warning = panel.findChild<QLabel *>(QStringLiteral("bannerContrastWarning"));
    for (int i = 0; i < colours.size(); ++i) {
        const double expected = lines.at(i).toDouble();
        const double ours = stage::contrastRatio(QColor(colours.at(i)), QColor("#1A1A1A"));
        QVERIFY2(qAbs(ours - expected) < 1e-9,
                 qPrintable(QStringLiteral("%1: %2 against %3").arg(colours.at(i)).arg(ours, 0, 'g', 17).arg(expected, 0, 'g', 17)));
        panel.setSelection(4, i);
        // The warning appears strictly below 4.5; a ratio of exactly 4.5 passes. The reference
        // value decides here, not the panel's own result.
        QVERIFY2(warning->isHidden() == !(expected < 4.5), qPrintable(colours.at(i)));
    }
    // Fixed values for a few colours, so that a wrong background in the script cannot slip through
    // with both sides agreeing.
    QVERIFY(qAbs(lines.at(6).toDouble() - 4.41) < 0.01); // the accent warns
    QVERIFY(qAbs(lines.at(7).toDouble() - 1.38) < 0.01);
    QVERIFY(qAbs(lines.at(0).toDouble() - 17.4) < 0.1);
    QVERIFY(qAbs(lines.at(4).toDouble() - 9.3) < 0.1); // Sky, the lowest preset
    for (int i = 0; i < 6; ++i) {
        panel.setSelection(4, i);
        QVERIFY(warning->isHidden());
    }
    panel.setSelection(4, int(colours.size()));
    QVERIFY(warning->isHidden());
}

// The defaults for new banners belong to the panel, not to the project: choosing them gives no
// changed() and leaves the font of an existing banner alone. The two buttons only ask, and their
// requests are counted.
void StageControlPanelTest::textCardDefaultsAndCaptions()
{
    recording::SmartProject p;
    p.captions = {banner("One")};
    StageControlPanel panel;
    panel.setSmartProject(p);
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    QSignalSpy captions(&panel, &StageControlPanel::captionsEnabledChanged);
    QSignalSpy add(&panel, &StageControlPanel::addTextRequested);
    QSignalSpy build(&panel, &StageControlPanel::buildCaptionsRequested);
    QCOMPARE(panel.defaultCaptionFont(), QString());
    QCOMPARE(panel.defaultCaptionPosition(), QStringLiteral("bottom"));
    named<QPushButton>(&panel, "Default caption font: Serif")->click();
    named<QPushButton>(&panel, "Default banner position: Top")->click();
    QCOMPARE(panel.defaultCaptionFont(), QStringLiteral("serif"));
    QCOMPARE(panel.defaultCaptionPosition(), QStringLiteral("top"));
    named<QPushButton>(&panel, "Default caption font: Mono")->click();
    QCOMPARE(panel.defaultCaptionFont(), QStringLiteral("mono"));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(panel.smartProject().captions.at(0).font, QString());

    auto *addButton = named<QPushButton>(&panel, "Add text at playhead");
    QVERIFY(addButton->styleSheet().contains(QStringLiteral("QPushButton#textAddBtn { min-height: 28px")));
    addButton->click();
    named<QPushButton>(&panel, "Build captions from snapshots")->click();
    QCOMPARE(add.count(), 1);
    QCOMPARE(build.count(), 1);

    // Captions off through the Text pill: changed, then captionsEnabledChanged(false).
    QStringList order;
    connect(&panel, &StageControlPanel::changed, this, [&] { order << "changed"; });
    connect(&panel, &StageControlPanel::captionsEnabledChanged, this, [&](bool on) { order << QString::number(on); });
    named<stage::StageSwitch>(&panel, "Text on")->click();
    QCOMPARE(order, QStringList({"changed", "0"}));
    QCOMPARE(panel.smartProject().captionsEnabled, false);
}

// The level sliders run from 0 to 200%, so a gain of 1.0 is at 500. A stored gain of 2.5 is shown
// at the end and kept until the slider moves.
void StageControlPanelTest::audioCardAndOutputPage()
{
    recording::SmartProject p;
    p.audio.mic.gain = 1.0;
    p.audio.system.gain = 2.5;
    StageControlPanel panel;
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    panel.setSmartProject(p);
    auto *mic = named<QSlider>(&panel, "Mic level");
    auto *system = named<QSlider>(&panel, "System level");
    QCOMPARE(mic->value(), 500);
    QCOMPARE(readout(mic), QStringLiteral("100%"));
    QCOMPARE(system->value(), 1000);
    QCOMPARE(readout(system), QStringLiteral("200%"));
    QCOMPARE(panel.smartProject().audio.system.gain, 2.5); // shown at the end, kept as stored
    QCOMPARE(changed.count(), 0);

    mic->setValue(1000);
    QCOMPARE(panel.smartProject().audio.mic.gain, 2.0);
    QCOMPARE(readout(mic), QStringLiteral("200%"));
    mic->setValue(0);
    // A level of zero is not the same as muted: the flag stays off. In the same way muting below
    // leaves the gain and the slider where they were, so unmuting brings the old level back.
    QCOMPARE(panel.smartProject().audio.mic.gain, 0.0);
    QCOMPARE(readout(mic), QStringLiteral("0%"));
    QCOMPARE(panel.smartProject().audio.mic.muted, false);
    mic->setValue(500);
    named<QPushButton>(&panel, "Mute microphone")->click();
    QCOMPARE(panel.smartProject().audio.mic.muted, true);
    QCOMPARE(panel.smartProject().audio.mic.gain, 1.0);
    QCOMPARE(mic->value(), 500);
    named<stage::StageSwitch>(&panel, "System audio noise reduction")->click();
    QCOMPARE(panel.smartProject().audio.system.denoise, true);
    named<stage::StageSwitch>(&panel, "Microphone noise reduction")->click();
    QCOMPARE(panel.smartProject().audio.mic.denoise, !p.audio.mic.denoise);
    // Six edits: three moves of the microphone slider, the mute button and two noise switches.
    QCOMPARE(changed.count(), 6);

    // The output page.
    auto *trim = named<QLabel>(&panel, "Trim");
    auto *output = named<QLabel>(&panel, "Output shape and quality");
    auto *edits = named<QLabel>(&panel, "Timeline edits");
    QCOMPARE(trim->text(), QStringLiteral("Whole clip"));
    QCOMPARE(output->text(), QStringLiteral("Original"));
    QCOMPARE(edits->text(), QStringLiteral("No edits yet"));
    // An empty string puts the standing text back for its row, as "Original" shows here and "Whole
    // clip" further down.
    panel.setClipSummary(QStringLiteral("0:02 → 0:40"), QString(), QString());
    QCOMPARE(trim->text(), QStringLiteral("0:02 → 0:40"));
    QCOMPARE(output->text(), QStringLiteral("Original"));
    panel.setClipSummary(QStringLiteral("<b>x</b>"), QStringLiteral("16:9 · 1080p"), QStringLiteral("3 zooms"));
    QCOMPARE(trim->textFormat(), Qt::PlainText);
    panel.setClipSummary(QString(), QString(), QString());
    QCOMPARE(trim->text(), QStringLiteral("Whole clip"));
    QSignalSpy sheet(&panel, &StageControlPanel::exportSheetRequested);
    panel.setSelection(0, -1);
    named<QPushButton>(&panel, "Change the output shape or quality")->click();
    QCOMPARE(sheet.count(), 1);
    // Asking for the export sheet is not an edit, so the count is still six.
    QCOMPARE(changed.count(), 6);
}

// Renders the six object cards from the full project. As in renderToPng the files are written only
// when a gallery folder is set, while the size is always checked.
void StageControlPanelTest::renderCardsToPng()
{
    const QString dir = qEnvironmentVariable("VELMARINTH_GALLERY_DIR");
    recording::SmartProject p;
    QVERIFY(loadFullProject(p));
    StageControlPanel panel;
    panel.resize(380, 1400);
    panel.show();
    // A banner cannot be selected while captions are off, so the text view would otherwise come
    // out without its page.
    p.captionsEnabled = true;
    panel.setSmartProject(p);
    const struct {
        int object;
        int kind;
        const char *file;
    } views[] = {{3, 0, "inspector_camera.png"}, {4, 0, "inspector_iphone.png"}, {5, 1, "inspector_zoom.png"},
                 {6, 2, "inspector_blur.png"},   {7, 4, "inspector_text.png"},   {8, 0, "inspector_sound.png"}};
    for (const auto &view : views) {
        // Kind 0 clears what the view before had selected; without this the page of the last item
        // would stay selected in the next picture.
        if (view.kind)
            panel.setSelection(view.kind, 0);
        else
            panel.setSelection(0, -1);
        panel.setSelectionContext(view.object, view.kind ? 0 : -1);
        QCoreApplication::processEvents();
        const QImage image = panel.grab().toImage();
        QCOMPARE(image.size(), QSize(380, 1400));
        if (!dir.isEmpty())
            QVERIFY(image.save(QDir(dir).filePath(QLatin1String(view.file))));
    }
}

// The launcher's head asks for the drawer, and the owner answers with setDirectorOpen. The test
// covers the asking, the opening with and without motion, and then the status row under the head.
void StageControlPanelTest::aiLauncherAndDrawer()
{
    StageControlPanel panel;
    panel.resize(380, 700);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    // The focus check further down needs an active window, as hasFocus is true only there.
    panel.activateWindow();
    auto *head = panel.findChild<QWidget *>(QStringLiteral("aiHeadRow"));
    QVERIFY(head);
    QSignalSpy toggles(&panel, &StageControlPanel::directorToggleRequested);
    QSignalSpy opened(&panel, &StageControlPanel::directorOpenChanged);
    QSignalSpy reports(&panel, &StageControlPanel::aiReportRequested);
    QSignalSpy undos(&panel, &StageControlPanel::commandUndoRequested);

    // Left press, Space, Return and the keypad's Enter ask; a right click does not.
    QTest::mousePress(head, Qt::RightButton, {}, QPoint(20, 10));
    QCOMPARE(toggles.count(), 0);
    QTest::mousePress(head, Qt::LeftButton, {}, QPoint(20, 10));
    QTest::keyClick(head, Qt::Key_Space);
    QTest::keyClick(head, Qt::Key_Return);
    QTest::keyClick(head, Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(toggles.count(), 4);
    QCOMPARE(opened.count(), 0); // the viewer answers with setDirectorOpen

    // Reduced motion: in place at once; a repeated open emits nothing.
    qputenv("VELMARINTH_REDUCED_MOTION", "1");
    panel.setDirectorOpen(true);
    QCOMPARE(opened.count(), 1);
    QVERIFY(panel.directorDrawer()->isVisible());
    QCOMPARE(panel.directorDrawer()->geometry(), panel.rect());
    QVERIFY(panel.directorDrawer()->findChildren<QPropertyAnimation *>().isEmpty());
    panel.setDirectorOpen(true);
    QCOMPARE(opened.count(), 1);
    panel.setDirectorOpen(false);
    QCOMPARE(opened.count(), 2);
    QVERIFY(!panel.directorDrawer()->isVisible());
    // Closing hands the keyboard focus back to the head, so the user can open the drawer again
    // with a key.
    QTRY_VERIFY(head->hasFocus());
    panel.setDirectorOpen(false);
    QCOMPARE(opened.count(), 2);
    qunsetenv("VELMARINTH_REDUCED_MOTION");

    // Otherwise it slides in from the right edge over 160 ms.
    panel.setDirectorOpen(true);
    const auto slides = panel.directorDrawer()->findChildren<QPropertyAnimation *>();
    QCOMPARE(slides.size(), 1);
    QCOMPARE(slides.first()->duration(), 160);
    // The slide starts one full panel width to the right, at x = 380, and ends at 0. The animation
    // is a child of the drawer and has to be gone once it has finished, so repeated openings do
    // not pile them up.
    QCOMPARE(slides.first()->startValue().toPoint(), QPoint(380, 0));
    QVERIFY(panel.directorDrawer()->x() > 0);
    QTRY_COMPARE(panel.directorDrawer()->pos(), QPoint(0, 0));
    QTRY_VERIFY(panel.directorDrawer()->findChildren<QPropertyAnimation *>().isEmpty());
    panel.setDirectorOpen(false);

    // The status row: text, warning colour, undo and report together.
    auto *status = panel.findChild<QLabel *>(QStringLiteral("aiStatusLabel"));
    auto *undo = named<QPushButton>(&panel, "Undo the last AI edit");
    auto *report = named<QPushButton>(head->parentWidget(), "Report AI content");
    QVERIFY(status && undo && report);
    QWidget *row = status->parentWidget();
    QVERIFY(row->isHidden());
    panel.setCommandStatus(QStringLiteral("<b>Service said no</b>"), true);
    QVERIFY(!row->isHidden());
    QCOMPARE(status->textFormat(), Qt::PlainText);
    QVERIFY(status->styleSheet().contains(QStringLiteral("#F5A623")));
    panel.setCommandUndoable(true);
    QVERIFY(!undo->isHidden() && !report->isHidden());
    // The row stays as long as it has something to show, a text or an undoable edit. Clearing the
    // text alone hides the label only, and the row goes when the undo goes too.
    panel.setCommandStatus(QString(), false);
    QVERIFY(status->isHidden());
    QVERIFY(!row->isHidden()); // Undo keeps the row
    panel.setCommandUndoable(false);
    QVERIFY(row->isHidden());
    panel.setCommandUndoable(true);
    undo->click();
    report->click();
    QCOMPARE(undos.count(), 1);
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reports.first().at(0).toString(), QStringLiteral("AI Director edit"));
}

// Guide mode swaps the pills and the AI launcher for two rows, Snapshot and Guide, and leaving it
// swaps them back. In between the test feeds the rows the way the guide's owner would.
void StageControlPanelTest::guideModeAndCard()
{
    recording::SmartProject p;
    QVERIFY(loadFullProject(p));
    StageControlPanel panel;
    panel.resize(380, 1000);
    panel.show();
    panel.setSmartProject(p);
    auto *card = panel.findChild<QWidget *>(QStringLiteral("guideRows"));
    QVERIFY(card);
    QVERIFY(!card->isVisibleTo(&panel));
    panel.setGuideMode(true);
    QVERIFY(card->isVisibleTo(&panel));
    for (QFrame *pill : pills(panel))
        QVERIFY(!pill->isVisibleTo(&panel));
    QVERIFY(!panel.findChild<QFrame *>(QStringLiteral("aiLauncher"))->isVisibleTo(&panel));

    auto *title = named<QLineEdit>(&panel, "Guide snapshot title");
    auto *show = named<QPushButton>(&panel, "Show this snapshot in the video");
    // Index 0 is the Snapshot row and 1 the Guide row, in the order the card holds them.
    auto summary = [&](int which) {
        return card->findChildren<QLabel *>(QStringLiteral("objectPillSum")).at(which)->text();
    };
    QCOMPARE(summary(0), QStringLiteral("none selected"));
    QCOMPARE(summary(1), QStringLiteral("empty"));
    QVERIFY(!title->isEnabled());
    QCOMPARE(title->placeholderText(), QStringLiteral("No snapshot selected"));
    // A title without a position selects nothing.
    panel.setGuideSnapshot(QStringLiteral("Login"), QStringLiteral("Snapshot"), QStringLiteral("0:05"), QString());
    QCOMPARE(title->text(), QStringLiteral("Login"));
    QVERIFY(!title->isEnabled());
    panel.setGuideSnapshot(QStringLiteral("Login"), QStringLiteral("Scene change"), QString(), QStringLiteral("2 of 5"));
    QCOMPARE(summary(0), QStringLiteral("2 of 5"));
    QVERIFY(!show->isEnabled());
    panel.setGuideSnapshot(QStringLiteral("Login"), QStringLiteral("Scene change"), QStringLiteral("1:07"),
                           QStringLiteral("2 of 5"));
    QCOMPARE(summary(0), QStringLiteral("2 of 5 · 1:07"));
    QVERIFY(show->isEnabled() && title->isEnabled());
    panel.setGuideCounts(5, 2);
    QCOMPARE(summary(1), QStringLiteral("5 snapshots"));
    // A token count of 12 is added to the summary; -1 takes it away again, so it stands for no
    // count to show.
    panel.setGuideTokens(12);
    QCOMPARE(summary(1), QStringLiteral("5 snapshots · 12 tokens left"));
    panel.setGuideCounts(0, 0);
    QCOMPARE(summary(1), QStringLiteral("empty · 12 tokens left"));
    panel.setGuideTokens(-1);
    QCOMPARE(summary(1), QStringLiteral("empty"));

    // Title edits: blanks around the stored title emit nothing; the emitted title is trimmed.
    QSignalSpy titles(&panel, &StageControlPanel::guideSnapshotTitleEdited);
    // The finished signal is emitted by hand, as no focus moves in this test. "  Login " trims to
    // the stored "Login" and counts as unchanged; " Sign in " is sent trimmed while the field
    // keeps what was typed.
    title->setText(QStringLiteral("  Login "));
    emit title->editingFinished();
    QCOMPARE(titles.count(), 0);
    title->setText(QStringLiteral(" Sign in "));
    emit title->editingFinished();
    QCOMPARE(titles.count(), 1);
    QCOMPARE(titles.first().at(0).toString(), QStringLiteral("Sign in"));
    QCOMPARE(title->text(), QStringLiteral(" Sign in "));

    // Sections: one open at a time; clicking the open one closes it.
    auto *openGuide = named<QPushButton>(&panel, "Open Guide");
    auto *guideIntro = named<QPlainTextEdit>(&panel, "Guide intro");
    QVERIFY(!guideIntro->isVisibleTo(&panel));
    openGuide->click();
    QVERIFY(guideIntro->isVisibleTo(&panel));
    QVERIFY(!title->isVisibleTo(&panel));
    openGuide->click();
    QVERIFY(!guideIntro->isVisibleTo(&panel));

    // Intro: writing and back.
    auto *introButton = named<QPushButton>(&panel, "Write the intro with AI");
    panel.setGuideIntro(QStringLiteral("Hello"));
    // The caption says Rewrite because an intro exists now. While writing, the button is disabled
    // and shows another text, and afterwards the caption has to be worked out again from the
    // intro.
    QCOMPARE(introButton->text(), QStringLiteral("✦ Rewrite the intro · 1 token"));
    panel.setGuideIntroWriting(true);
    QCOMPARE(introButton->text(), QStringLiteral("Writing…"));
    QVERIFY(!introButton->isEnabled());
    panel.setGuideIntroWriting(false);
    QCOMPARE(introButton->text(), QStringLiteral("✦ Rewrite the intro · 1 token"));

    named<QPushButton>(&panel, "Open Snapshot")->click();
    QVERIFY(title->isVisibleTo(&panel));
    QCoreApplication::processEvents();
    const QString dir = qEnvironmentVariable("VELMARINTH_GALLERY_DIR");
    if (!dir.isEmpty())
        QVERIFY(panel.grab().save(QDir(dir).filePath(QStringLiteral("inspector_guide.png"))));

    panel.setGuideMode(false);
    QVERIFY(!card->isVisibleTo(&panel));
    QVERIFY(pills(panel).first()->isVisibleTo(&panel));
}

// The write-up is saved after a pause in typing, on a flush, and never twice for the same text.
// The test types into a shown window and watches guideWriteUpEdited.
void StageControlPanelTest::guideWriteUpSaving()
{
    StageControlPanel panel;
    panel.resize(380, 900);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    panel.setGuideMode(true);
    panel.setGuideSnapshot(QStringLiteral("Step"), QStringLiteral("Snapshot"), QStringLiteral("0:03"),
                           QStringLiteral("1 of 2"));
    panel.setGuideWriteUpText(QStringLiteral("Old"));
    auto *box = named<QPlainTextEdit>(&panel, "Write-up");
    QSignalSpy edits(&panel, &StageControlPanel::guideWriteUpEdited);
    QSignalSpy undos(&panel, &StageControlPanel::guideUndoWriteUpRequested);

    // Three keystrokes: one save, 600 ms after the last.
    box->moveCursor(QTextCursor::End);
    QTest::keyClicks(box, QStringLiteral("abc"));
    QElapsedTimer sinceLastKey;
    sinceLastKey.start();
    QCOMPARE(edits.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(edits.count(), 1, 5000);
    // Load only delays the save: it never comes well before 600 ms after the
    // last key (a coarse timer may fire up to 5% early; the clock here also
    // started after the key).
    QVERIFY2(sinceLastKey.elapsed() >= 540, qPrintable(QString::number(sinceLastKey.elapsed())));
    QCOMPARE(edits.first().at(0).toString(), QStringLiteral("Oldabc"));

    // The same text keeps the box's undo history.
    QVERIFY(box->document()->isUndoAvailable());
    // Setting new text on a plain text box wipes its undo history. The panel gets its own text
    // back after a save, so it must notice that nothing differs and leave the box alone.
    panel.setGuideWriteUpText(QStringLiteral("Oldabc"));
    QVERIFY(box->document()->isUndoAvailable());

    // Typed text commits when the box loses the focus, or on a flush.
    QTest::keyClicks(box, QStringLiteral("d"));
    panel.flushPendingEdits();
    QCOMPARE(edits.count(), 2);
    QCOMPARE(edits.last().at(0).toString(), QStringLiteral("Oldabcd"));
    // 800 ms is longer than the saving delay of 600 ms. The count staying at 2 shows that the
    // flush also stopped the waiting timer.
    QTest::qWait(800);
    QCOMPARE(edits.count(), 2);

    // While the AI writes, typing saves nothing.
    panel.setGuideWriteUpState(true, true, false);
    QVERIFY(box->isReadOnly());
    QCOMPARE(named<QPushButton>(&panel, "Write this snapshot's write-up with AI")->text(), QStringLiteral("✦ Writing…"));
    panel.setGuideWriteUpState(true, false, true);
    auto *status = panel.findChild<QLabel *>(QStringLiteral("guideWriteStatus"));
    QVERIFY(!status->isHidden());
    // The status text carries links, and only the target "undo" may lead to the undo request.
    emit status->linkActivated(QStringLiteral("elsewhere"));
    QCOMPARE(undos.count(), 0);
    emit status->linkActivated(QStringLiteral("undo"));
    QCOMPARE(undos.count(), 1);

    // "Saved" follows the controller.
    QLabel *saved = nullptr;
    for (QLabel *label : panel.findChildren<QLabel *>())
        if (label->text() == QLatin1String("Saved"))
            saved = label;
    QVERIFY(saved && saved->isHidden());
    panel.setGuideUndoVisible(true);
    QVERIFY(!saved->isHidden());
    QTest::keyClicks(box, QStringLiteral("e"));
    QVERIFY(saved->isHidden()); // until the next change
    // Four empty strings mean that no snapshot is selected: the box is emptied and disabled.
    panel.setGuideSnapshot(QString(), QString(), QString(), QString());
    QCOMPARE(box->toPlainText(), QString());
    QVERIFY(!box->isEnabled());
}

// Two rows of drawing tools, one in the guide and one in the video inspector, share one active
// tool but keep their colours apart. A click on either row updates both and emits the tool's name.
void StageControlPanelTest::annotateToolRows()
{
    StageControlPanel panel;
    panel.setGuideSnapshot(QStringLiteral("S"), QStringLiteral("Snapshot"), QStringLiteral("0:01"),
                           QStringLiteral("1 of 1"));
    auto *guideTools = panel.findChild<QWidget *>(QStringLiteral("guideAnnotateTools"));
    auto *videoTools = panel.findChild<QWidget *>(QStringLiteral("videoAnnotateTools"));
    QVERIFY(guideTools && videoTools);
    auto find = [](QWidget *root, const QString &name) { return named<QPushButton>(root, name); };
    QSignalSpy tools(&panel, &StageControlPanel::guideAnnotateToolRequested);
    QSignalSpy colours(&panel, &StageControlPanel::guideAnnotateColorRequested);

    find(guideTools, "Annotate: Draw")->click();
    QCOMPARE(tools.takeFirst().at(0).toString(), QStringLiteral("draw"));
    QVERIFY(find(guideTools, "Annotate: Draw")->isChecked());
    QVERIFY(find(videoTools, "Annotate: Draw")->isChecked());
    find(videoTools, "Annotate: Pin")->click();
    QCOMPARE(tools.takeFirst().at(0).toString(), QStringLiteral("pin"));
    QVERIFY(!find(guideTools, "Annotate: Draw")->isChecked());
    QVERIFY(!find(videoTools, "Annotate: Draw")->isChecked());
    QVERIFY(find(guideTools, "Annotate: Pin")->isChecked());
    // Clicking the active tool switches it off, and the emitted name is then empty.
    find(guideTools, "Annotate: Pin")->click();
    QCOMPARE(tools.takeFirst().at(0).toString(), QString());
    QVERIFY(!find(videoTools, "Annotate: Pin")->isChecked());
    // An unknown name clears the tool set just before instead of leaving it. Setting a tool from
    // outside emits nothing, which the count after the loop confirms.
    panel.setGuideAnnotateTool(QStringLiteral("draw"));
    panel.setGuideAnnotateTool(QStringLiteral("lasso"));
    // Only buttons with a "tool" property are looked at, because a colour swatch in the same row
    // stays checked.
    for (QPushButton *b : guideTools->findChildren<QPushButton *>() + videoTools->findChildren<QPushButton *>())
        QVERIFY(!(b->property("tool").isValid() && b->isChecked()));
    QCOMPARE(tools.count(), 0);

    // Swatches: radios per row, a re-click re-emits, the rows are independent.
    auto *guideRed = find(guideTools, "Annotation colour #E74C3C");
    auto *videoFirst = find(videoTools, "Annotation colour #7B6CF6");
    QVERIFY(videoFirst->isChecked());
    guideRed->click();
    guideRed->click();
    QCOMPARE(colours.count(), 2);
    QCOMPARE(colours.last().at(0).value<QColor>(), QColor("#E74C3C"));
    QVERIFY(guideRed->isChecked());
    QVERIFY(!find(guideTools, "Annotation colour #7B6CF6")->isChecked());
    QVERIFY(videoFirst->isChecked());

    // No guide snapshot: the guide's tools are disabled and unchecked.
    find(guideTools, "Annotate: Draw")->click();
    panel.setGuideSnapshot(QString(), QString(), QString(), QString());
    QVERIFY(!find(guideTools, "Annotate: Draw")->isEnabled());
    QVERIFY(!find(videoTools, "Annotate: Draw")->isChecked());

    // The entrance writes the copy and says so, without changed().
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    QSignalSpy entrance(&panel, &StageControlPanel::annotationEntranceChanged);
    // The second click on the same choice emits again. The entrance is written into the panel's
    // project and has its own signal; a listener that saves on changed() alone would miss it.
    named<QPushButton>(&panel, "Marks Animate in")->click();
    named<QPushButton>(&panel, "Marks Animate in")->click();
    QCOMPARE(entrance.count(), 2);
    QCOMPARE(entrance.last().at(0).toString(), QStringLiteral("animate"));
    QCOMPARE(panel.smartProject().annotationEntrance, QStringLiteral("animate"));
    QVERIFY(named<QPushButton>(&panel, "Marks Animate in")->isChecked());
    QCOMPARE(changed.count(), 0);
}

// As the test class with its Q_OBJECT macro lives in this .cpp file, its moc output is included
// here, below the full declaration.
VELMARINTH_TEST_MAIN(StageControlPanelTest)
#include "tst_stage_control_panel.moc"
