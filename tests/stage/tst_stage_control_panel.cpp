// The editor's inspector, offscreen: showing a project leaves it untouched,
// one edit gives one change, the object view per open object and selection,
// the selection rules, the Background and Cursor cards from each starting
// state, the background picture chooser's refusals and copy, the moment
// tiles, the building blocks and the stage icons.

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

#include <sys/stat.h>

using namespace velmarinth;
using stage::StageControlPanel;

namespace {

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

QString pillTitle(QFrame *pill)
{
    return pill->findChild<QPushButton *>(QStringLiteral("objectPillBtn"))->text();
}

QString pillSummary(StageControlPanel &panel, const QString &title)
{
    for (QFrame *pill : pills(panel)) {
        if (pillTitle(pill) == title)
            return static_cast<stage::anon::ElideLabel *>(pill->findChild<QLabel *>(QStringLiteral("objectPillSum")))
                ->fullText;
    }
    return QStringLiteral("<no pill>");
}

QString readout(QSlider *slider)
{
    return qobject_cast<QLabel *>(slider->property("readout").value<QObject *>())->text();
}

bool visibleIn(QWidget *w, QWidget *root)
{
    return w && w->isVisibleTo(root);
}

// A project with every styling field away from its default.
recording::SmartProject styledProject()
{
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

void compareProjects(const recording::SmartProject &a, const recording::SmartProject &b)
{
    QCOMPARE(recording::projectJsonText(a), recording::projectJsonText(b));
    // Not in project.json, so compared on their own.
    QCOMPARE(a.audio.system.denoise, b.audio.system.denoise);
    QCOMPARE(a.cursor.damping, b.cursor.damping);
}

recording::ZoomSegment zoom(qint64 start, qint64 end, bool edit)
{
    recording::ZoomSegment z;
    z.startMs = start;
    z.endMs = end;
    z.edit = edit;
    return z;
}

quint32 pngCrc(const QByteArray &data)
{
    quint32 c = 0xffffffffu;
    for (char byte : data) {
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
    auto be = [](QByteArray &out, quint32 v) {
        out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
    };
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
    ihdr.append(char(8)).append(char(0)).append(char(0)).append(char(0)).append(char(0));
    chunk("IHDR", ihdr);
    const QByteArray rows(int(w + 1) * 4, '\0');
    chunk("IDAT", qCompress(rows).mid(4)); // qCompress: a length, then a zlib stream
    chunk("IEND", {});
    return true;
}

// project_full.json read by the real reader from a session folder.
bool loadFullProject(recording::SmartProject &p)
{
    QTemporaryDir dir;
    return QFile::copy(velmarinth::test::TestEnv::sourceDir() + QStringLiteral("/tests/edit/data/project_full.json"), dir.filePath(QStringLiteral("project.json")))
        && recording::loadProject(dir.path(), p);
}

} // namespace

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
    void outsideTextStaysPlain();
    void buildingBlocks();
    void stageIconsResolve();
    void renderToPng();
};

void StageControlPanelTest::showingAProjectChangesNothing_data()
{
    QTest::addColumn<int>("which");
    QTest::newRow("default") << 0;
    QTest::newRow("every styling field off default") << 1;
    QTest::newRow("project_full.json") << 2;
}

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
    panel.setSmartProject(p);
    panel.setSelection(1, 0);
    panel.setSelection(4, 0);
    panel.setSelectionContext(2, -1);
    panel.setSelectionContext(1, -1);
    panel.setTime(12.5);
    QCOMPARE(changed.count(), 0);
    compareProjects(panel.smartProject(), p);
}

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

void StageControlPanelTest::oneEditOneChange()
{
    StageControlPanel panel;
    panel.setSmartProject(recording::SmartProject());
    QSignalSpy changed(&panel, &StageControlPanel::changed);
    QString summaryInSlot;
    connect(&panel, &StageControlPanel::changed, this,
            [&] { summaryInSlot = pillSummary(panel, QStringLiteral("Background")); });

    named<QPushButton>(&panel, "Background style: Gradient")->click();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(summaryInSlot, QStringLiteral("Gradient"));
    QCOMPARE(panel.smartProject().background.style, QStringLiteral("gradient"));

    auto *padding = named<QSlider>(&panel, "Background padding");
    padding->setValue(500);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(panel.smartProject().background.padding, 60.0 / 600);
    QCOMPARE(readout(padding), QStringLiteral("60"));

    auto *smoothing = named<QSlider>(&panel, "Cursor movement smoothing");
    smoothing->setValue(1000);
    QCOMPARE(changed.count(), 3);
    QCOMPARE(panel.smartProject().cursor.stiffness, 120.0);
    QCOMPARE(panel.smartProject().cursor.damping, 24.0);

    named<stage::StageSwitch>(&panel, "Highlight clicks")->click();
    QCOMPARE(changed.count(), 4);
    QCOMPARE(panel.smartProject().cursor.clickFx, QStringLiteral("none"));
    named<stage::StageSwitch>(&panel, "Highlight clicks")->click();
    QCOMPARE(panel.smartProject().cursor.clickFx, QStringLiteral("ring"));
    QCOMPARE(changed.count(), 5);
}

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
            p.camera.segments = {{QStringLiteral("a.mov"), 10000, 40000}, {QStringLiteral("b.mov"), 40000, 0}};
        }
        if (variant == 3)
            playhead = 50;
        if (variant == 4 || variant == 5) {
            p.camera.segments = {{QStringLiteral("a.mov"), 10000, 40000}};
            playhead = 50;
            off = true;
            next = variant == 5 ? 65 : -1;
        }
        break;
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
    panel.setAnchor(off, next);
    auto *label = panel.findChild<QLabel *>(QStringLiteral("objectMeta"));
    QCOMPARE(label->text(), meta);
    QVERIFY(panel.findChild<QWidget *>(QStringLiteral("objectHeader"))->isVisibleTo(&panel));
}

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
    if (selKind != 0)
        panel.setSelection(selKind, 0);
    else
        panel.setSelectionContext(object, -1);
    QCOMPARE(panel.openObject(), object);

    auto *section = panel.findChild<QWidget *>(QStringLiteral("atSection"));
    QStringList shown;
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

void StageControlPanelTest::clockTexts()
{
    QCOMPARE(stage::clockText(-3), QStringLiteral("0:00"));
    QCOMPARE(stage::clockText(59.5), QStringLiteral("1:00"));
    QCOMPARE(stage::clockText(3600), QStringLiteral("60:00"));
}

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
    panel.setSelection(0, -1);
    QCOMPARE(panel.openObject(), 0);
    panel.setSelectionContext(3, -1);
    panel.setSelection(0, -1);
    QCOMPARE(panel.openObject(), 3);

    // (5, 2) when zoom 2 is selected opens Zooms at 2 without a new selection.
    panel.setSelection(1, 2);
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

void StageControlPanelTest::contextHeader()
{
    StageControlPanel panel;
    panel.setSmartProject(recording::SmartProject());
    auto *title = panel.findChild<stage::anon::ElideLabel *>(QStringLiteral("contextTitle"));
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
    QPointer<QFrame> old(sticky);
    panel.setSelectionContext(2, -1);
    QTRY_VERIFY(!old);
    const auto now = host->findChildren<QFrame *>(QStringLiteral("objectPill"));
    QCOMPARE(now.size(), 1);
    QCOMPARE(pillTitle(now.first()), QStringLiteral("Background"));
}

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
    QCOMPARE(options->isVisibleTo(options->parentWidget()), on);
    if (style == QLatin1String("gradient") && on && color == QLatin1String("#7c6cf5"))
        QVERIFY(named<QPushButton>(&panel, "Gradient preset: Aurora")->isChecked());
}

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
        QCOMPARE(tile->previewColor, QColor(QStringLiteral("#102030")));
        QCOMPARE(tile->property("previewColor").toString(), QStringLiteral("#102030"));
    }

    named<QPushButton>(&panel, "Cursor colour: White")->click();
    QCOMPARE(panel.smartProject().cursor.color, QStringLiteral("#FFFFFF"));
    named<QPushButton>(&panel, "Cursor style: Ring")->click();
    QCOMPARE(panel.smartProject().cursor.styleId, QStringLiteral("ring"));
    QCOMPARE(changed.count(), 3);

    // Cancelling the dialog re-checks the preset the model holds.
    panel.setColorChooser([](const QColor &, QWidget *, const QString &) { return QColor(); });
    custom->click();
    QCOMPARE(changed.count(), 3);
    QVERIFY(!custom->isChecked());
    QVERIFY(named<QPushButton>(&panel, "Cursor colour: White")->isChecked());
}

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
    for (const QString &pattern : filterSeen.mid(filterSeen.indexOf('(') + 1).chopped(1).split(' ')) {
        const QByteArray format = pattern.mid(2).toLatin1();
        QVERIFY2(QImageReader::supportedImageFormats().contains(format), qPrintable(pattern));
    }

    // A FIFO is never opened for reading.
    const QString fifo = outside.filePath(QStringLiteral("pipe.png"));
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    answer = fifo;
    imageTile->click();
    QCOMPARE(changed.count(), 0);
    QVERIFY(panel.smartProject().background.image.isEmpty());

    // A 20000 x 20000 picture is beyond the allocation limit.
    const QString huge = outside.filePath(QStringLiteral("huge.png"));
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
    QCOMPARE(QFileInfo(bg.image).canonicalPath(), QFileInfo(session.path()).canonicalFilePath());
    QCOMPARE(recording::loadWallpaper(bg.image).pixelColor(3, 3), QColor(QStringLiteral("#336699")));
    QVERIFY(imageTile->isChecked());

    // A picture already in the session is used where it is.
    const QString inside = session.filePath(QStringLiteral("mine.png"));
    QVERIFY(picture.save(inside));
    answer = inside;
    imageTile->click();
    QCOMPARE(QFileInfo(panel.smartProject().background.image).fileName(), QStringLiteral("mine.png"));
    QCOMPARE(QDir(session.path()).entryList(QDir::Files).size(), 3); // no new copy
}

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

void StageControlPanelTest::momentTiles()
{
    recording::SmartProject p;
    p.camera.track = QStringLiteral("webcam.mov");
    StageControlPanel panel;
    panel.setSmartProject(p);
    auto *grid = panel.findChild<QWidget *>(QStringLiteral("atGridHost"));
    auto tiles = [grid] {
        QStringList out;
        auto *layout = static_cast<QGridLayout *>(grid->layout());
        for (int i = 0; i < layout->count(); ++i)
            out << layout->itemAt(i)->widget()->accessibleName();
        return out.join(',');
    };
    panel.setSelectionContext(1, -1);
    QCOMPARE(tiles(), QStringLiteral("Zoom in here,Blur an area,Add text"));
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
    panel.setAnchor(true, -1);
    QVERIFY(!grid->isVisibleTo(&panel));
    QVERIFY(panel.findChild<QWidget *>(QStringLiteral("cameraOffBox"))->isVisibleTo(&panel));
    QVERIFY(!panel.findChild<QWidget *>(QStringLiteral("nextStretchButton"))->isVisibleTo(&panel));
}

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

void StageControlPanelTest::buildingBlocks()
{
    stage::anon::ElideLabel label;
    label.fullText = QStringLiteral("A long summary that does not fit");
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
    for (int i = 0; i < 3; ++i) {
        auto *w = new QWidget;
        w->setFixedSize(22, 22);
        flow->addWidget(w);
    }
    // 150 alone on the first line; 3 x 22 + 2 x 6 = 78 on the second.
    QCOMPARE(flow->heightForWidth(100), 20 + 6 + 22);
    QCOMPARE(flow->heightForWidth(400), 22);
    QVERIFY(flow->itemAt(9) == nullptr);

    QCOMPARE(stage::countPhrase(0, "banner", "banners"), QStringLiteral("none"));
    QCOMPARE(stage::countPhrase(1, "banner", "banners"), QStringLiteral("1 banner"));
    QCOMPARE(stage::countPhrase(2, "banner", "banners"), QStringLiteral("2 banners"));

    QSlider slider;
    slider.setRange(0, 1000);
    slider.setProperty("lo", 20.0);
    slider.setProperty("hi", 100.0);
    stage::setSliderValue(&slider, 48.235);
    QCOMPARE(slider.value(), 352);
    stage::setSliderValue(&slider, 500);
    QCOMPARE(slider.value(), 1000);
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
    card.pinOpen();
    QTest::mousePress(card.head, Qt::LeftButton);
    QVERIFY(card.expanded);
}

void StageControlPanelTest::stageIconsResolve()
{
    const QStringList icons = {"zoom-in", "image", "cursor", "camera", "iphone", "text-banner", "volume", "pen",
                               "blur", "fullscreen", "eye-off"};
    for (const QString &name : icons) {
        QFile file(QStringLiteral(":/icons/stage/%1.svg").arg(name));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(name));
        QSvgRenderer renderer(file.readAll());
        QVERIFY2(renderer.isValid(), qPrintable(name));
        const QImage icon = stage::inspectorIcon(name, 16, 2.0, QColor(Qt::red)).toImage();
        QCOMPARE(icon.size(), QSize(32, 32));
        bool drawn = false;
        for (int y = 0; y < 32 && !drawn; ++y)
            for (int x = 0; x < 32 && !drawn; ++x)
                drawn = qAlpha(icon.pixel(x, y)) > 0;
        QVERIFY2(drawn, qPrintable(name));
    }
}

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

VELMARINTH_TEST_MAIN(StageControlPanelTest)
#include "tst_stage_control_panel.moc"
