// project.json: every reading fallback, the exact written form (checked by
// Python's json: nulls against absent keys, integers against reals), load ->
// save -> load on a full hand-written file, the camera files, and the rules
// that keep a user's file safe (unreadable files are never replaced, failed
// writes leave the old file, nothing outside the session folder is touched).

#include "recording/edit/ProjectFile.h"
#include "recording/edit/SessionFile.h"
#include "tests/edit/ProjectTestSupport.h"
#include "tests/support/TestMain.h"

#include <QImage>
#include <QJsonArray>
#include <QTemporaryDir>

#include <QRandomGenerator>

#include <cmath>
#include <functional>
#include <limits>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// Loads `json` as the project.json of a fresh folder; `ok` reports the result.
SmartProject loadText(const QByteArray &json, bool *ok = nullptr)
{
    // The folder is deleted when this function returns, so a caller gets only what loadProject
    // copied into the project and cannot look at the file afterwards.
    QTemporaryDir dir;
    writeBytes(dir.filePath("project.json"), json);
    SmartProject p;
    // A marker for the failure path: a refused load must leave it in place, while a successful one
    // replaces it with the file's createdBy, or with an empty text when the key is absent.
    p.createdBy = QStringLiteral("untouched");
    const bool loaded = loadProject(dir.path(), p);
    // A caller that passes no pointer gets no sign of a refused load other than the marker in
    // createdBy.
    if (ok)
        *ok = loaded;
    return p;
}

// Gives the written form as an object in memory, with no file involved, so a test can tell an
// absent key from one that holds null.
QJsonObject saved(const SmartProject &p)
{
    return projectToJson(p);
}

// Root drops CAP_DAC_OVERRIDE from this thread's effective set for the scope,
// so permission bits apply to it as to everyone else.
class WithoutFileOverride {
public:
    // Does nothing for a process that is not root, since permission bits bind it already. When
    // either system call fails, m_active stays false and the scope runs with unchanged rights, so
    // a caller has to probe whether the bits really apply.
    WithoutFileOverride()
    {
        if (geteuid() != 0)
            return;
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        // A pid of 0 means the calling thread. The raw system call changes that thread alone, so
        // the object must be destroyed on the thread that created it.
        m_header.pid = 0;
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        // Lowers a copy, so that m_saved still holds the original sets for the destructor.
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        // Clears the three capabilities that get round permission bits and file ownership. All
        // three numbers are below 32, so they sit in the first of the two words. Only the
        // effective set is touched: the bits stay in the permitted set, which is what lets the
        // destructor raise them again.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        m_active = syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~WithoutFileOverride()
    {
        // Restores only after a successful lowering; otherwise m_saved may be nothing but zeros,
        // and setting it would strip the thread of its rights.
        if (m_active)
            syscall(SYS_capset, &m_header, m_saved);
    }

private:
    __user_cap_header_struct m_header{};
    // Version 3 of the interface splits each 64-bit set over two 32-bit structs, so the kernel
    // reads and writes two elements here; a single one would be overrun.
    __user_cap_data_struct m_saved[2]{};
    // True only between a successful lowering and the destructor; it decides whether there is
    // anything to restore.
    bool m_active = false;
};

// One row of the table in fallbacks(): a project.json text and the condition that the project read
// from it must meet.
struct FallbackCase {
    // Doubles as the failure message, so it has to tell the cases apart.
    const char *name;
    const char *json;
    // Called only once the load has succeeded. Some checks index into lists without testing the
    // size first, and so rely on the JSON beside them holding that many entries.
    std::function<bool(const SmartProject &)> check;
};


// A project with every list filled from pools of awkward values: numbers at
// the edges of every number form, texts with quotes, controls, non-ASCII
// and lone surrogates.
SmartProject randomProject(QRandomGenerator &rng)
{
    // The project depends only on the state of rng: a fixed seed gives the same sequence of
    // projects, as long as the draws below keep their order and number. The braced lists are safe
    // in this respect because their elements are evaluated from left to right.
    const double inf = std::numeric_limits<double>::infinity();
    // Values on which number writers tend to differ: 0.1 + 0.2 needs 17 significant digits
    // (0.30000000000000004), -0.0 carries a sign, 5e-324 is the smallest positive double, and
    // infinity and NaN have no number form in JSON at all.
    const double reals[] = {0.0, -0.0, 0.5, 1.0, 2.0, -1.0, 1e-7, 0.1 + 0.2, 1e16, 9.3e18, 1e21, 1e300, 5e-324,
                            123456.7, 4503599627370495.5, -9223372036854775808.0, inf, -inf,
                            std::numeric_limits<double>::quiet_NaN()};
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. A writer that
    // took it through a double would print 9007199254740992.
    const qint64 ints[] = {0, 1, -1, 550, 2147483647, -2147483648ll, 9007199254740993ll,
                           std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min()};
    // Covers the null string, characters that JSON must escape, and surrogates without their
    // partner, which have no valid UTF-8 form.
    const QString texts[] = {QString(), QStringLiteral("a"), QStringLiteral("caf\u00e9"), QStringLiteral("q\"b\\s/"),
                             QStringLiteral("tab\tnl\ncr\r\x01\x1f\x7f"), QString(QChar(0xD800)) + "x",
                             QString(QChar(0xDC00)), QString::fromUtf8("\xF0\x9F\x98\x80 \xE2\x82\xAC"),
                             QStringLiteral("webcam.mov")};
    auto real = [&] { return reals[rng.bounded(int(std::size(reals)))]; };
    auto integer = [&] { return ints[rng.bounded(int(std::size(ints)))]; };
    auto text = [&] { return texts[rng.bounded(int(std::size(texts)))]; };
    auto flag = [&] { return rng.bounded(2) == 1; };
    // The bound is exclusive, so a list gets 0 to 3 entries and the empty list comes up regularly.
    auto count = [&] { return rng.bounded(4); };

    SmartProject p;
    // Gives -1 to 3, so versions below the usual 1 are written as well.
    p.version = int(rng.bounded(5)) - 1;
    p.smartCapture = flag();
    p.createdBy = text();
    // The cast to int keeps the low 32 bits: 9007199254740993 becomes 1, and the largest qint64
    // becomes -1.
    p.geometry = {int(integer()), int(rng.bounded(5000)), real()};
    p.duration = real();
    p.sources = {text(), text(), text(), text(), text()};
    p.background = {flag(), real(), real(), real(), text(), text(), text(), text()};
    p.zoom.autoZoom = flag();
    p.zoom.style = text();
    p.zoom.level = real();
    for (int i = count(); i > 0; --i)
        p.zoom.segments.append(ZoomSegment{integer(), integer(), real(), real(), real(), integer(), integer(), flag()});
    p.cursor = {flag(), real(), real(), real(), flag(), text(), text(), text()};
    p.camera.enabled = flag();
    p.camera.track = text();
    // Casts numbers from -1 to 9; nothing here checks that the number belongs to an enumerator.
    p.camera.layout = CameraLayout(int(rng.bounded(11)) - 1);
    p.camera.size = real();
    p.camera.round = real();
    p.camera.scaleWhenZoom = flag();
    p.camera.mirror = flag();
    p.camera.border = flag();
    p.camera.offsetMs = integer();
    // -1 means the centre is not placed, which makes the writer leave out both centre keys.
    // Forcing it half the time exercises that branch as often as the other.
    p.camera.cx = rng.bounded(2) ? real() : -1.0;
    p.camera.cy = real();
    for (int i = count(); i > 0; --i)
        p.camera.spans.append(CameraSpan{integer(), integer(), text(), text(), integer()});
    // The remainder keeps the sign of its left side, so these times lie between -99999 and 99999;
    // the smallest qint64, for example, gives -75808.
    for (int i = count(); i > 0; --i)
        p.camera.segments.append(CameraSegmentFile{text(), integer() % 100000, integer() % 100000});
    p.audio.system = {flag(), real(), flag()};
    p.audio.mic = {flag(), real(), flag()};
    // Half of the projects keep a default iPhone layer, so the form without any iPhone keys is
    // compared too.
    if (flag()) {
        p.iphone.path = text();
        p.iphone.enabled = flag();
        p.iphone.offsetMs = integer();
        p.iphone.size = real();
        p.iphone.layout = text();
        p.iphone.cx = real();
        for (int i = count(); i > 0; --i)
            p.iphone.track.append(TrackSample{integer(), real(), real(), real(), real()});
        for (int i = count(); i > 0; --i)
            p.iphone.spans.append(CameraSpan{integer(), integer(), text(), text(), integer()});
    }
    for (int i = count(); i > 0; --i)
        p.blurs.append(BlurItem{integer(), integer(), real(), real(), real(), real(), real(), text()});
    // Scale 1 and weight 0 are the defaults whose keys are left out of a caption. They are forced
    // half the time so that both the short and the long form occur.
    for (int i = count(); i > 0; --i)
        p.captions.append(CaptionItem{real(), real(), text(), text(), real(), real(), rng.bounded(2) ? 1.0 : real(),
                                      text(), text(), rng.bounded(2) ? 0 : int(integer())});
    p.captionsEnabled = flag();
    for (int i = count(); i > 0; --i) {
        // The two times are drawn independently, so the end may come before the start. The reader
        // drops such spans, which is one reason a random project cannot be expected to come back
        // unchanged from a load.
        AnnotationSpan span{integer(), integer(), {}};
        for (int m = count(); m > 0; --m) {
            AnnotationMark mark;
            // Gives -1 to 4, so the writer also meets a negative kind.
            mark.kind = int(rng.bounded(6)) - 1;
            for (int k = count(); k > 0; --k)
                mark.points.append(QPointF(real(), real()));
            for (int k = count(); k > 0; --k)
                mark.barbs.append(QPointF(real(), real()));
            mark.text = text();
            // Gives -2 to 2, which covers zero and negative numbers beside the positive ones.
            mark.number = int(rng.bounded(5)) - 2;
            // One mark in four gets an invalid colour. The others are opaque, because fromRgb
            // ignores the alpha byte of the random value.
            mark.color = rng.bounded(4) ? QColor::fromRgb(rng.generate()) : QColor();
            mark.width = real();
            span.marks.append(mark);
        }
        p.annotations.append(span);
    }
    p.annotationEntrance = text();
    return p;
}

} // namespace

// Qt Test calls the private slots in the order declared here and feeds each slot from the one of
// the same name ending in _data. The tests share no state: those that need files make their own
// temporary folder, so one can be run alone or moved without affecting the rest.
class TestProjectFile : public QObject {
    Q_OBJECT

private slots:
    void refusedFiles_data();
    void refusedFiles();
    void fallbacks();
    void writtenForm();
    void roundTripFullFile();
    void pythonSeesNullsAndIntegers();
    void marksSurviveAndPaint();
    void savedTextIsTheDocumentText();
    void cameraFiles_data();
    void cameraFiles();
    void elementWriters();
    void unreadableFileIsNeverReplaced_data();
    void unreadableFileIsNeverReplaced();
    void failedWriteKeepsOldFile();
    void nothingOutsideTheFolder();
    void oversizedAndSpecialFiles();
};

void TestProjectFile::refusedFiles_data()
{
    // Texts that hold no project: JSON of the wrong kind, broken JSON, and files with nothing in
    // them. An empty object, an empty file and a blank file are refused here too, although saving
    // may replace them, as unreadableFileIsNeverReplaced_data shows.
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("empty object") << QByteArray("{}");
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("blank") << QByteArray("  \n");
    QTest::newRow("array") << QByteArray("[{\"version\":1}]");
    QTest::newRow("malformed") << QByteArray("{\"version\":1,");
    QTest::newRow("string") << QByteArray("\"project\"");
}

void TestProjectFile::refusedFiles()
{
    QFETCH(QByteArray, json);
    // Starts as true so that the check below passes only if the load really reported a failure.
    bool ok = true;
    const SmartProject p = loadText(json, &ok);
    QVERIFY(!ok);
    QCOMPARE(p.createdBy, QStringLiteral("untouched")); // the project is left as it was

    // A folder without a project.json also counts as a failed load, and the caller must be told
    // why. This part does not depend on the row and simply repeats with each one.
    QTemporaryDir dir;
    SmartProject q;
    QString why;
    QVERIFY(!loadProject(dir.path(), q, &why)); // no file at all
    QVERIFY(!why.isEmpty());
}

void TestProjectFile::fallbacks()
{
    // The table pins down what the reader makes of missing, mistyped and out-of-range values. In
    // each of these cases the load itself succeeds: a wrong value costs only its own key or entry,
    // never the whole file.
    const QList<FallbackCase> cases{
        {"only a version: the file's fallbacks", R"({"version": 1})",
         [](const SmartProject &p) {
             // The two audio tracks differ in their fallback: noise reduction is on for the
             // microphone and off for the system sound. An unplaced camera centre and an unset
             // iPhone size are both held as -1.
             return p.version == 1 && p.createdBy.isEmpty() && p.sources.events == "clicks.json" && p.audio.mic.denoise
                 && !p.audio.system.denoise && !p.smartCapture && p.duration == 0.0 && p.geometry.pxPerPt == 1.0
                 && p.background.style == "solid" && !p.background.enabled && p.zoom.autoZoom && p.zoom.level == 2.0
                 && p.zoom.style == "smooth" && p.cursor.stiffness == 200.0 && p.cursor.damping == 28.0
                 && p.cursor.clickFx == "ring" && p.cursor.styleId == "glow" && p.camera.layout == CameraLayout::BottomRight
                 && p.camera.size == 0.15 && p.camera.border && p.camera.cx == -1.0 && p.camera.segments.isEmpty()
                 && p.captionsEnabled && p.annotationEntrance == "appear" && p.iphone.path.isEmpty()
                 && p.iphone.size == -1.0;
         }},
        {"times truncate toward zero", R"({"zoom": {"segments": [{"startMs": 1234.9, "endMs": -0.5}]}})",
         [](const SmartProject &p) {
             // Truncation differs from rounding down below zero: -0.5 becomes 0, not -1.
             return p.zoom.segments.size() == 1 && p.zoom.segments[0].startMs == 1234 && p.zoom.segments[0].endMs == 0;
         }},
        {"zoom segment fallbacks", R"({"zoom": {"segments": [{}, 5]}})",
         [](const SmartProject &p) {
             // The entry 5 is not an object, yet it still yields a segment, made wholly of
             // fallbacks. Dropping it would shift the index of the entries after it.
             return p.zoom.segments.size() == 2 && p.zoom.segments[1].easeInMs == 550 && p.zoom.segments[1].easeOutMs == 550
                 && p.zoom.segments[1].cx == 0.5 && p.zoom.segments[1].level == 2.0 && !p.zoom.segments[1].edit;
         }},
        {"source other than exactly edit is automatic", R"({"zoom": {"segments": [{"source": "EDIT"}, {"source": "edit"}]}})",
         [](const SmartProject &p) { return !p.zoom.segments[0].edit && p.zoom.segments[1].edit; }},
        {"integer keys need whole 32-bit numbers",
         R"({"version": "2", "geometry": {"videoW": 1920.5, "videoH": 2147483648}, "captions": [{"weight": 700.0}, {"weight": "bold"}]})",
         [](const SmartProject &p) {
             // The text "2" is not a number, 1920.5 is not whole, and 2147483648 is one more than
             // an int can hold, so all three take the fallback. 700.0 is whole and is accepted as
             // 700.
             return p.version == 1 && p.geometry.videoW == 0 && p.geometry.videoH == 0 && p.captions[0].weight == 700
                 && p.captions[1].weight == 0;
         }},
        {"a number is not a bool", R"({"smartCapture": 1, "captionsEnabled": 0, "background": {"enabled": "true"}})",
         [](const SmartProject &p) { return !p.smartCapture && p.captionsEnabled && !p.background.enabled; }},
        {"entrance is animate only when exactly so", R"({"annotationEntrance": "Animate"})",
         [](const SmartProject &p) { return p.annotationEntrance == "appear"; }},
        {"entrance animate stays", R"({"annotationEntrance": "animate"})",
         [](const SmartProject &p) { return p.annotationEntrance == "animate"; }},
        {"background with an image and no style", R"({"background": {"image": "a.png"}})",
         [](const SmartProject &p) { return p.background.style == "image" && p.background.image == "a.png"; }},
        {"background with a style keeps it", R"({"background": {"image": "a.png", "style": "animated"}})",
         [](const SmartProject &p) { return p.background.style == "animated"; }},
        {"background style without an image", R"({"background": {"image": null}})",
         [](const SmartProject &p) { return p.background.style == "solid" && p.background.image.isEmpty(); }},
        {"smoothing keys fall back one by one", R"({"cursor": {"smoothing": {"damping": 40}}})",
         [](const SmartProject &p) { return p.cursor.stiffness == 200.0 && p.cursor.damping == 40.0; }},
        {"smoothing that is not an object", R"({"cursor": {"smoothing": [1, 2], "enabled": false}})",
         [](const SmartProject &p) { return p.cursor.stiffness == 200.0 && !p.cursor.enabled; }},
        {"layout names are exact", R"({"camera": {"layout": "TL"}})",
         [](const SmartProject &p) { return p.camera.layout == CameraLayout::BottomRight; }},
        {"layout cc", R"({"camera": {"layout": "cc"}})",
         [](const SmartProject &p) { return p.camera.layout == CameraLayout::Center; }},
        {"events name of another type", R"({"sources": {"events": 5, "camera": null, "screen": "r.mp4"}})",
         [](const SmartProject &p) {
             // The number 5 counts as a missing name and takes the fallback, whereas the next case
             // shows that an empty text is a proper value and stays empty.
             return p.sources.events == "clicks.json" && p.sources.camera.isEmpty() && p.sources.screen == "r.mp4";
         }},
        {"an empty events name stays empty", R"({"sources": {"events": ""}})",
         [](const SmartProject &p) { return p.sources.events.isEmpty(); }},
        {"blocks that are not objects", R"({"geometry": [], "sources": "x", "audio": 3, "camera": null})",
         [](const SmartProject &p) {
             return p.geometry.videoW == 0 && p.geometry.pxPerPt == 1.0 && p.sources.events == "clicks.json"
                 && p.audio.mic.denoise && p.audio.mic.gain == 1.0 && !p.camera.enabled;
         }},
        {"audio tracks", R"({"audio": {"system": {"muted": true, "gain": 0.25, "denoise": true}, "mic": {"denoise": false}}})",
         [](const SmartProject &p) {
             return p.audio.system.muted && p.audio.system.gain == 0.25 && p.audio.system.denoise
                 && !p.audio.mic.denoise && !p.audio.mic.muted;
         }},
        {"spans", R"({"camera": {"spans": [{"start": 10.7, "end": 20}, 4]}})",
         [](const SmartProject &p) {
             // 10.7 truncates to 10. The entry 4 becomes a span of fallbacks, just as a stray
             // entry does among the zoom segments.
             return p.camera.spans.size() == 2 && p.camera.spans[0].start == 10 && p.camera.spans[0].mode == "hidden"
                 && p.camera.spans[0].easeMs == 300 && p.camera.spans[1].end == 0;
         }},
        {"blurs and captions of fallbacks", R"({"blurs": [7], "captions": [null]})",
         [](const SmartProject &p) {
             return p.blurs.size() == 1 && p.blurs[0].w == 0.2 && p.blurs[0].strength == 0.6 && p.blurs[0].shape == "rect"
                 && p.captions.size() == 1 && p.captions[0].position == "bottom" && p.captions[0].cx == -1.0
                 && p.captions[0].scale == 1.0;
         }},
        {"annotation spans need an end after the start",
         R"({"annotations": [{"startMs": 5, "endMs": 5, "marks": [{"points": [[0.1, 0.1]]}]}, "x",
             {"startMs": 1, "endMs": 2, "marks": [{"kind": "circle", "points": [[0.1, 0.1]]}]}]})",
         [](const SmartProject &p) {
             // The first span ends where it starts (5 and 5) and is dropped, and so is the text
             // "x"; here, unlike in the zoom and blur lists, a stray entry does not survive. The
             // last span stays, and its unknown kind "circle" is read as a stroke.
             return p.annotations.size() == 1 && p.annotations[0].startMs == 1 && p.annotations[0].marks.size() == 1
                 && p.annotations[0].marks[0].kind == AnnotationMark::Stroke;
         }},
        {"iPhone file without a layer object", R"({"sources": {"iphone": "iphone.mp4"}, "iphone": "x"})",
         [](const SmartProject &p) {
             // The path of the iPhone file comes from sources.iphone and not from the iphone
             // object, so it is kept even when that object is unusable.
             return p.iphone.path == "iphone.mp4" && !p.iphone.enabled && p.iphone.size == -1.0 && p.iphone.track.isEmpty();
         }},
        {"iPhone samples read missing values as 0",
         R"({"iphone": {"enabled": true, "track": [{"t_ms": 40.9, "x": 0.5}, 3], "spans": [{"mode": "focus"}]}})",
         [](const SmartProject &p) {
             // With no sources.iphone the path is empty although the layer is enabled. The sample
             // 3 is not an object and reads as all zeros.
             return p.iphone.enabled && p.iphone.path.isEmpty() && p.iphone.track.size() == 2 && p.iphone.track[0].tMs == 40
                 && p.iphone.track[0].x == 0.5 && p.iphone.track[0].w == 0.0 && p.iphone.track[1].tMs == 0
                 && p.iphone.spans[0].mode == "focus";
         }},
        {"times far out of range are held at 2^53 ms",
         R"({"zoom": {"segments": [{"startMs": -1e300, "endMs": 1e300}]}, "camera": {"offset_ms": 1e19, "track": "w.mov"}})",
         [](const SmartProject &p) {
             // Up to 2^53 a double holds each whole number exactly. The limit also has to be
             // applied before the conversion: 1e19 is beyond the range of qint64, and converting
             // it directly would be undefined behaviour.
             return p.zoom.segments[0].startMs == -(qint64(1) << 53) && p.zoom.segments[0].endMs == (qint64(1) << 53)
                 && p.camera.offsetMs == (qint64(1) << 53);
         }},
        {"unknown keys are ignored", R"({"createdBy": "someone", "future": {"a": 1}})",
         [](const SmartProject &p) { return p.createdBy == "someone"; }},
    };
    for (const FallbackCase &c : cases) {
        bool ok = false;
        const SmartProject p = loadText(c.json, &ok);
        // Checked before the condition, because after a refused load the project holds defaults
        // that could satisfy a check by accident or leave its lists empty. The first failing case
        // ends the whole test.
        QVERIFY2(ok, c.name);
        QVERIFY2(c.check(p), c.name);
    }
}

void TestProjectFile::writtenForm()
{
    // Banners: only the four keys when everything else is at its default.
    bool ok = false;
    // The optional caption keys are given here at their default values, except cy. The saved
    // caption must then keep cy alone among them: 0.3 is a real position, while -1 in cx means not
    // placed.
    SmartProject p = loadText(R"({"captions": [{"tStart": 1, "tEnd": 2, "text": "a", "scale": 1, "font": "", "color": "",
                                   "weight": 0, "cx": -1, "cy": 0.3}]})",
                              &ok);
    QVERIFY(ok);
    QJsonObject caption = saved(p)["captions"].toArray()[0].toObject();
    // QJsonObject returns its keys sorted, so these lists are in alphabetical order. "position"
    // appears although the input had none, since it is written with its fallback.
    QCOMPARE(caption.keys(), (QStringList{"cy", "position", "tEnd", "tStart", "text"}));
    // With cy unplaced as well, no optional key is left.
    p.captions[0].cy = -1;
    caption = saved(p)["captions"].toArray()[0].toObject();
    QCOMPARE(caption.keys(), (QStringList{"position", "tEnd", "tStart", "text"}));

    // Zoom source comes back as "auto" for anything but "edit".
    p = loadText(R"({"zoom": {"segments": [{"source": "EDIT"}]}})");
    QCOMPARE(saved(p)["zoom"].toObject()["segments"].toArray()[0].toObject()["source"].toString(), QStringLiteral("auto"));

    // The reserved source keys are always null, whatever the file held.
    p = loadText(R"({"sources": {"keys": "k", "cursorsMap": 5}})");
    QJsonObject sources = saved(p)["sources"].toObject();
    // The test for the key must come first: on a non-const QJsonObject, operator[] inserts a null
    // under a missing key, and the null check alone would pass for a key that was never written.
    QVERIFY(sources.contains("keys") && sources["keys"].isNull());
    QVERIFY(sources.contains("cursorsMap") && sources["cursorsMap"].isNull());
    QVERIFY(sources["camera"].isNull() && sources["audioMic"].isNull() && sources["audioSystem"].isNull());
    QCOMPARE(sources["events"].toString(), QStringLiteral("clicks.json"));
    // A missing iPhone file is shown by leaving the key out, both in sources and at the top level,
    // and not by a null as for the camera.
    QVERIFY(!sources.contains("iphone"));
    QVERIFY(!saved(p).contains("iphone"));

    // An iPhone file without a layer object: both written, the layer whole.
    p = loadText(R"({"sources": {"iphone": "iphone.mp4"}})");
    const QJsonObject root = saved(p);
    QCOMPARE(root["sources"].toObject()["iphone"].toString(), QStringLiteral("iphone.mp4"));
    // Only the path came from the file. The nine layer keys are still all written, filled with the
    // fallbacks.
    QCOMPARE(root["iphone"].toObject().keys(),
             (QStringList{"cx", "cy", "enabled", "frame", "layout", "offset_ms", "size", "spans", "track"}));

    // Camera centre only when both are placed.
    p = loadText(R"({"camera": {"cx": -1, "cy": 0.5}})");
    // The position in cy is valid, but cx at -1 makes the whole centre count as not placed, so
    // neither key may appear.
    QVERIFY(!saved(p)["camera"].toObject().contains("cx") && !saved(p)["camera"].toObject().contains("cy"));
    // Zero is a placed centre, at the very edge. This guards against a test for "not zero" where
    // "not negative" is needed.
    p.camera.cx = 0.0;
    QCOMPARE(saved(p)["camera"].toObject()["cx"].toDouble(), 0.0);
    QCOMPARE(saved(p)["camera"].toObject()["cy"].toDouble(), 0.5);

    // Every block is always there; "format" is "project"; both tracks keep their noise reduction.
    p = SmartProject();
    const QJsonObject d = saved(p);
    // The exact list also proves that a default project has no "iphone" key.
    QCOMPARE(d.keys(), (QStringList{"annotationEntrance", "annotations", "audio", "background", "blurs", "camera",
                                    "captions", "captionsEnabled", "createdBy", "cursor", "duration", "format",
                                    "geometry", "smartCapture", "sources", "version", "zoom"}));
    QCOMPARE(d["format"].toString(), QStringLiteral("project"));
    QCOMPARE(d["audio"].toObject()["system"].toObject()["denoise"], QJsonValue(false));
    QVERIFY(d["audio"].toObject()["mic"].toObject().contains("denoise"));
    QVERIFY(d["background"].toObject()["image"].isNull());
    QVERIFY(d["camera"].toObject()["track"].isNull());
    QCOMPARE(d["zoom"].toObject().keys(), (QStringList{"auto", "level", "segments", "style"}));
    QCOMPARE(d["cursor"].toObject()["smoothing"].toObject().keys(), (QStringList{"damping", "stiffness"}));
}

void TestProjectFile::roundTripFullFile()
{
    QTemporaryDir dir;
    // Works on a copy, because the saves below would otherwise rewrite the shared test data.
    QVERIFY(QFile::copy(dataFile("project_full.json"), dir.filePath("project.json")));
    SmartProject first;
    QVERIFY(loadProject(dir.path(), first));

    // What the hand-written file says, as read.
    QCOMPARE(first.version, 3);
    QCOMPARE(first.createdBy, QStringLiteral("hand edit"));
    QCOMPARE(first.geometry.videoW, 2560);
    QCOMPARE(first.duration, 61.25);
    QCOMPARE(first.sources.events, QStringLiteral("events.json"));
    QCOMPARE(first.background.style, QStringLiteral("gradient"));
    QCOMPARE(first.zoom.autoZoom, false);
    QCOMPARE(first.zoom.segments.size(), 2);
    QCOMPARE(first.zoom.segments[1].startMs, 4000);
    QCOMPARE(first.cursor.stiffness, 320.5);
    QCOMPARE(first.camera.layout, CameraLayout::TopLeft);
    QCOMPARE(first.camera.track, QStringLiteral("webcam.mov"));
    QCOMPARE(first.camera.offsetMs, 250);
    QCOMPARE(first.camera.segments.size(), 2);
    QCOMPARE(first.camera.segments[0].endMs, 30000); // ordered, the first cut at the second's start
    QCOMPARE(first.audio.system.muted, true);
    QCOMPARE(first.audio.system.denoise, true); // read, no longer dropped
    QCOMPARE(first.iphone.path, QStringLiteral("iphone.mp4"));
    QCOMPARE(first.iphone.track.size(), 2);
    QCOMPARE(first.captions.size(), 2);
    QCOMPARE(first.captions[0].weight, 700);
    QCOMPARE(first.annotations.size(), 1); // the empty span is dropped
    QCOMPARE(first.annotations[0].marks.size(), 4);
    QCOMPARE(first.annotationEntrance, QStringLiteral("animate"));

    QVERIFY(saveProject(dir.path(), first));
    const QByteArray once = readBytes(dir.filePath("project.json"));
    SmartProject second;
    // Differs from the value in the file, so the comparison below fails if the load leaves the old
    // text standing.
    second.createdBy = QStringLiteral("other");
    QVERIFY(loadProject(dir.path(), second));
    // The first save may change the text, by dropping unknown keys or filling in fallbacks, but it
    // must not change the project that is read from it.
    QVERIFY(sameProject(first, second));
    QVERIFY(saveProject(dir.path(), second));
    QCOMPARE(readBytes(dir.filePath("project.json")), once); // the written form is a fixed point

    // Unknown keys are gone; the file is indented UTF-8 JSON.
    const QJsonObject root = readObject(dir.filePath("project.json"));
    QVERIFY(!root.contains("notes"));
    // A line break, four spaces and a quote: a key at the first level of indentation.
    QVERIFY(once.contains("\n    \""));

    // The system track's noise reduction, switched on, is still on after a reopen.
    second.audio.system.denoise = true;
    QVERIFY(saveProject(dir.path(), second));
    SmartProject third;
    QVERIFY(loadProject(dir.path(), third));
    QCOMPARE(third.audio.system.denoise, true);
    QCOMPARE(readObject(dir.filePath("project.json"))["audio"].toObject()["system"].toObject()["denoise"],
             QJsonValue(true));
}

void TestProjectFile::pythonSeesNullsAndIntegers()
{
    QTemporaryDir dir;
    QVERIFY(QFile::copy(dataFile("project_full.json"), dir.filePath("project.json")));
    SmartProject p;
    QVERIFY(loadProject(dir.path(), p));
    p.camera.cx = -1.0; // not placed: neither key
    p.captions[0].cx = 0.5;
    p.captions[0].cy = -1.0;
    p.audio.mic.gain = 1.0;
    // 9007199254740991 has 16 digits. Written with fewer significant digits or with an exponent,
    // it would reach Python as another number or as a float.
    p.blurs[0].startMs = (qint64(1) << 53) - 1; // large times stay exact integers
    QVERIFY(saveProject(dir.path(), p));

    const QMap<QString, QString> shape = pythonShape(dir.filePath("project.json"));
    // With an empty map the loops over absent keys and integer keys below would find nothing to
    // object to and pass.
    QVERIFY(!shape.isEmpty());

    // Nulls and absent keys.
    const QList<QPair<QString, QString>> expected{
        {"sources.keys", "null"},
        {"sources.cursorsMap", "null"},
        {"sources.audioSystem", "null"},
        {"sources.camera", "str"},
        {"sources.iphone", "str"},
        {"background.image", "str"},
        {"camera.track", "str"},
        {"camera.segments[1].track", "str"},
        {"iphone.track[1].t_ms", "int"},
        {"captions[0].cx", "float"},
        {"captions[0].weight", "int"},
        // Integers: every time, count and size in pixels.
        {"version", "int"},
        {"geometry.videoW", "int"},
        {"geometry.videoH", "int"},
        {"zoom.segments[1].startMs", "int"},
        {"zoom.segments[0].easeInMs", "int"},
        {"camera.offset_ms", "int"},
        {"camera.segments[0].end_ms", "int"},
        {"camera.spans[0].start", "int"},
        {"camera.spans[1].easeMs", "int"},
        {"blurs[0].startMs", "int"},
        {"annotations[0].startMs", "int"},
        {"annotations[0].marks[2].number", "int"},
        {"iphone.offset_ms", "int"},
        // Reals with a fraction stay reals.
        {"duration", "float"},
        {"background.padding", "float"},
        {"zoom.segments[0].level", "float"},
        {"cursor.smoothing.stiffness", "float"},
        {"cursor.smoothing.damping", "float"},
        {"audio.system.gain", "float"},
        {"camera.size", "float"},
        {"captions[0].scale", "float"},
        {"annotations[0].marks[0].points[0][0]", "float"},
        {"annotations[0].marks[0].width", "float"},
        {"iphone.track[0].x", "float"},
        {"captionsEnabled", "bool"},
        {"audio.system.denoise", "bool"},
    };
    // A path that is missing from the map gives an empty text, which matches no type name, so an
    // absent key fails here as well; the message then says "absent".
    for (const auto &[path, type] : expected)
        QVERIFY2(shape.value(path) == type, qPrintable(path + ": " + shape.value(path, "absent")));

    // These keys are absent for different reasons: the camera centre and the first caption's cy
    // were unplaced above, the second caption has the defaults, the marks have no such part, and
    // "notes" is not a key of the project.
    for (const char *absent : {"camera.cx", "camera.cy", "captions[0].cy", "captions[1].cx", "captions[1].scale",
                                  "captions[1].font", "captions[1].color", "captions[1].weight",
                                  "annotations[0].marks[0].text", "annotations[0].marks[0].number",
                                  "annotations[0].marks[1].barbs", "notes", "sources.iphone.x"})
        QVERIFY2(!shape.contains(absent), absent);

    // No value that is a whole number in memory is ever written as a real.
    for (auto it = shape.begin(); it != shape.end(); ++it) {
        // Keeps what follows the last dot, so "blurs[0].startMs" is judged as "startMs".
        const QString key = it.key().section('.', -1);
        // Goes by the name of the key, so a new time field with one of these endings is covered
        // without a change here. A whole-number key with any other name has to be added to the
        // list.
        const bool integerKey = key.endsWith("Ms") || key.endsWith("_ms") || key == "start" || key == "end"
            || key == "version" || key == "videoW" || key == "videoH" || key == "weight" || key == "number";
        if (integerKey)
            QVERIFY2(it.value() == "int", qPrintable(it.key()));
    }

    // And Python reads back exactly the numbers we hold.
    const QJsonObject root = readObject(dir.filePath("project.json"));
    // toInteger reads the stored integer directly, without a detour through a double.
    QCOMPARE(qint64(root["blurs"].toArray()[0].toObject()["startMs"].toInteger()), (qint64(1) << 53) - 1);
    SmartProject back;
    QVERIFY(loadProject(dir.path(), back));
    QVERIFY(sameProject(p, back));
}

void TestProjectFile::marksSurviveAndPaint()
{
    QTemporaryDir dir;
    QVERIFY(QFile::copy(dataFile("project_full.json"), dir.filePath("project.json")));
    SmartProject p;
    QVERIFY(loadProject(dir.path(), p));
    QVERIFY(saveProject(dir.path(), p));
    SmartProject back;
    QVERIFY(loadProject(dir.path(), back));
    const QList<AnnotationMark> &a = p.annotations[0].marks;
    const QList<AnnotationMark> &b = back.annotations[0].marks;
    // Comparing the JSON of both sides would not notice a field that the writer leaves out, since
    // it would be missing from both. The checks on single fields of the reloaded marks close that
    // gap.
    QCOMPARE(marksToJson(a), marksToJson(b));
    QCOMPARE(b[0].kind, int(AnnotationMark::Arrow));
    QCOMPARE(b[0].barbs.size(), 2);
    QCOMPARE(b[1].text, QStringLiteral("Click here"));
    QCOMPARE(b[2].number, 2);
    QCOMPARE(b[3].color, QColor("#00cc66"));

    // The marks read back paint the same picture, and paint where they say.
    QImage frame(640, 360, QImage::Format_RGB32);
    frame.fill(Qt::black);
    const QImage before = paintMarksOnImage(frame, a);
    const QImage after = paintMarksOnImage(frame, b);
    QCOMPARE(before, after);
    // The stroke (green) near its second point (0.2, 0.82) and the pin (purple) at (0.75, 0.6).
    const QRgb stroke = after.pixel(int(0.2 * 640), int(0.82 * 360));
    QVERIFY2(qGreen(stroke) > 150 && qRed(stroke) < 80, qPrintable(QString::number(stroke, 16)));
    // Pixel (485, 216): the pin's centre at (480, 216), moved five pixels to the right.
    const QRgb pin = after.pixel(int(0.75 * 640) + 5, int(0.6 * 360));
    QVERIFY2(qBlue(pin) > 200 && qRed(pin) > 90 && qGreen(pin) < 140, qPrintable(QString::number(pin, 16)));
    // A pixel far from the marks must still match the input frame.
    QCOMPARE(after.pixel(5, 5), frame.pixel(5, 5));
}

void TestProjectFile::savedTextIsTheDocumentText()
{
    // saveProject writes its text directly; it must be byte for byte the
    // document form of projectToJson, whatever the project holds.
    QRandomGenerator rng(201);
    QTemporaryDir direct;
    QTemporaryDir document;
    for (int i = 0; i < 250; ++i) {
        const SmartProject p = i == 0 ? SmartProject() : randomProject(rng);
        // From the second round on, this replaces the file of the round before. As saving refuses
        // to replace an unreadable file, it also shows that the previous output was accepted as a
        // project.
        QVERIFY(saveProject(direct.path(), p));
        QVERIFY(writeProjectJson(document.path(), projectToJson(p)));
        const QByteArray a = readBytes(direct.filePath("project.json"));
        const QByteArray b = readBytes(document.filePath("project.json"));
        if (a != b) {
            qsizetype at = 0;
            // Finds the first differing byte. If one text is the beginning of the other, it stops
            // at the end of the shorter one.
            while (at < a.size() && at < b.size() && a[at] == b[at])
                ++at;
            // Shows up to 80 bytes on either side of the difference; for a difference at byte 30
            // the excerpt starts at 0. Both excerpts go in through one arg call, so a percent sign
            // in the first cannot be taken for a place marker by the second.
            QFAIL(qPrintable(QStringLiteral("project %1 differs at byte %2:\n%3\n---\n%4")
                                 .arg(i)
                                 .arg(at)
                                 .arg(QString::fromUtf8(a.mid(qMax<qsizetype>(0, at - 80), 160)),
                                      QString::fromUtf8(b.mid(qMax<qsizetype>(0, at - 80), 160)))));
        }
    }
    // The output for awkward values must at least load again. The contents are not compared, since
    // infinity and NaN cannot be expressed in JSON and clamped times come back changed.
    QVERIFY(saveProject(direct.path(), randomProject(rng)));
    SmartProject back;
    QVERIFY(loadProject(direct.path(), back));
}

void TestProjectFile::cameraFiles_data()
{
    QTest::addColumn<QByteArray>("camera");
    QTest::addColumn<QString>("files");     // read: "file@start-end;..."
    QTest::addColumn<QString>("track");     // loaded layer
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<QByteArray>("written"); // the saved "camera" object without its fixed keys

    // An end of 0 means the file has no set end. Track and offset then say it all, so no segment
    // list is written.
    QTest::newRow("one open file: track and offset only")
        << QByteArray(R"({"segments": [{"track": "webcam.mov", "offset_ms": 500, "end_ms": 0}]})")
        << "webcam.mov@500-0" << "webcam.mov" << qint64(500)
        << QByteArray(R"({"track": "webcam.mov", "offset_ms": 500})");
    // The end at 9000 has no place beside track and offset, so the list is needed. The top-level
    // offset is left out because it is 0.
    QTest::newRow("one file that ends: segments as well")
        << QByteArray(R"({"segments": [{"track": "webcam.mov", "offset_ms": 0, "end_ms": 9000}]})")
        << "webcam.mov@0-9000" << "webcam.mov" << qint64(0)
        << QByteArray(R"({"track": "webcam.mov", "segments": [{"track": "webcam.mov", "offset_ms": 0, "end_ms": 9000}]})");
    // The entries are sorted by offset, and the end of a.mov is cut from 8000 to 5000, where b.mov
    // starts. The first file also supplies the top-level track and offset, so "x.mov" has no
    // effect.
    QTest::newRow("two files, out of order")
        << QByteArray(R"({"track": "x.mov", "segments": [{"track": "b.mov", "offset_ms": 5000}, {"track": "a.mov", "offset_ms": 100, "end_ms": 8000}]})")
        << "a.mov@100-5000;b.mov@5000-0" << "a.mov" << qint64(100)
        << QByteArray(R"({"track": "a.mov", "offset_ms": 100, "segments": [{"track": "a.mov", "offset_ms": 100, "end_ms": 5000}, {"track": "b.mov", "offset_ms": 5000, "end_ms": 0}]})");
    // None of the entries names a file, so the list of files is empty, but the layer still keeps
    // its own track and offset. That differs from the next row, where there is no list at all and
    // the track itself becomes the one file.
    QTest::newRow("entries without a file beside a track")
        << QByteArray(R"({"track": "webcam.mov", "offset_ms": 40, "segments": [{"track": ""}, {"offset_ms": 3}, 7]})")
        << "" << "webcam.mov" << qint64(40) << QByteArray(R"({"track": "webcam.mov", "offset_ms": 40})");
    QTest::newRow("only a track")
        << QByteArray(R"({"track": "webcam.mov", "offset_ms": -20})") << "webcam.mov@0-0" << "webcam.mov" << qint64(0)
        << QByteArray(R"({"track": "webcam.mov"})");
    QTest::newRow("no camera file") << QByteArray(R"({"track": null, "segments": []})") << "" << "" << qint64(0)
                                    << QByteArray(R"({"track": null})");
    // -5 is raised to 0, the end at 99999 is cut to 2000 where the next file starts, and -1
    // becomes 0, that is, no set end.
    QTest::newRow("negative times raised, end cut")
        << QByteArray(R"({"segments": [{"track": "a.mov", "offset_ms": -5, "end_ms": 99999}, {"track": "b.mov", "offset_ms": 2000, "end_ms": -1}]})")
        << "a.mov@0-2000;b.mov@2000-0" << "a.mov" << qint64(0)
        << QByteArray(R"({"track": "a.mov", "segments": [{"track": "a.mov", "offset_ms": 0, "end_ms": 2000}, {"track": "b.mov", "offset_ms": 2000, "end_ms": 0}]})");
}

void TestProjectFile::cameraFiles()
{
    QFETCH(QByteArray, camera);
    QFETCH(QString, files);
    QFETCH(QString, track);
    QFETCH(qint64, offset);
    QFETCH(QByteArray, written);

    const QJsonObject cameraObject = QJsonDocument::fromJson(camera).object();
    QStringList got;
    // Turns each file into the same short form as the "files" column, so that order, offsets and
    // ends are compared at once.
    for (const CameraSegmentFile &f : readCameraSegments(cameraObject))
        got << QStringLiteral("%1@%2-%3").arg(f.path).arg(f.offsetMs).arg(f.endMs);
    QCOMPARE(got.join(';'), files);

    bool ok = false;
    const SmartProject p = loadText(R"({"camera": )" + camera + "}", &ok);
    QVERIFY(ok);
    QCOMPARE(p.camera.track, track);
    QCOMPARE(p.camera.offsetMs, offset);

    QJsonObject out = saved(p)["camera"].toObject();
    for (const char *fixed : {"enabled", "layout", "size", "round", "scaleWhenZoom", "mirror", "border", "spans"}) {
        QVERIFY2(out.contains(fixed), fixed);
        // Once the fixed keys are removed, the comparison below is exact: any extra camera key
        // makes it fail. A new key that is written each time has to be added to this list.
        out.remove(fixed);
    }
    QCOMPARE(out, QJsonDocument::fromJson(written).object());
}

void TestProjectFile::elementWriters()
{
    const QJsonObject zoom = zoomSegmentToJson(ZoomSegment{10, 20, 0.25, 0.75, 3.0, 100, 200, true});
    // One key for each of the eight values in the segment above.
    QCOMPARE(zoom.size(), 8);
    QCOMPARE(zoom["source"].toString(), QStringLiteral("edit"));
    const ZoomSegment z = zoomSegmentFromJson(zoom);
    QCOMPARE(z.startMs, 10);
    QCOMPARE(z.easeOutMs, 200);
    QVERIFY(z.edit);

    QCOMPARE(blurItemToJson(BlurItem()).size(), 8);
    QCOMPARE(cameraSpanToJson(CameraSpan()).keys(), (QStringList{"easeMs", "end", "layout", "mode", "start"}));
    const CameraSpan span = cameraSpanFromJson(cameraSpanToJson(CameraSpan{1, 2, "layout", "tc", 9}));
    QCOMPARE(span.layout, QStringLiteral("tc"));
    QCOMPARE(span.easeMs, 9);

    IphoneLayer layer;
    layer.path = QStringLiteral("phone.mp4");
    layer.track = {TrackSample{5, 0.1, 0.2, 0.3, 0.4}};
    const QJsonObject iphone = iphoneLayerToJson(layer);
    // The path belongs in sources.iphone, so the layer's own object must not repeat it. Reading
    // takes the path as an argument, and the different name below shows that the argument is what
    // counts.
    QVERIFY(!iphone.contains("path"));
    const IphoneLayer back = iphoneLayerFromJson(iphone, QStringLiteral("other.mp4"));
    QCOMPARE(back.path, QStringLiteral("other.mp4"));
    QCOMPARE(back.track.size(), 1);
    QCOMPARE(back.track[0].h, 0.4);

    // Starts with leftovers of an earlier camera file. Writing an empty list has to clear the
    // offset and the segments and set the track to null, or the old values would live on in the
    // saved file.
    QJsonObject camera{{"track", "old.mov"}, {"offset_ms", 5}, {"segments", QJsonArray{1}}};
    writeCameraSegments(camera, {});
    QCOMPARE(camera, (QJsonObject{{"track", QJsonValue::Null}}));
}

void TestProjectFile::unreadableFileIsNeverReplaced_data()
{
    QTest::addColumn<QByteArray>("existing");
    // True where saving may overwrite what is there. Files without content have nothing to lose
    // and may be replaced, even though loadProject refuses them; anything else that is not a
    // project must survive.
    QTest::addColumn<bool>("replaced");
    QTest::newRow("malformed") << QByteArray("{\"version\": 1, \"zoom\": {") << false;
    QTest::newRow("array") << QByteArray("[1, 2, 3]") << false;
    QTest::newRow("text") << QByteArray("my notes about this take") << false;
    // The byte 0xFF never occurs in UTF-8, so this is refused for its encoding although its
    // structure looks like a project.
    QTest::newRow("invalid utf-8") << QByteArray("{\"createdBy\": \"\xff\"}") << false;
    QTest::newRow("empty object") << QByteArray("{}") << true;
    QTest::newRow("empty file") << QByteArray() << true;
    QTest::newRow("blank") << QByteArray(" \n ") << true;
    QTest::newRow("a project") << QByteArray("{\"version\": 1}") << true;
}

void TestProjectFile::unreadableFileIsNeverReplaced()
{
    QFETCH(QByteArray, existing);
    QFETCH(bool, replaced);
    QTemporaryDir dir;
    const QString path = dir.filePath("project.json");
    QVERIFY(writeBytes(path, existing));

    SmartProject p;
    p.createdBy = QStringLiteral("new");
    QString why;
    QCOMPARE(saveProject(dir.path(), p, &why), replaced);
    if (replaced) {
        QCOMPARE(readObject(path)["createdBy"].toString(), QStringLiteral("new"));
        return;
    }
    QCOMPARE(readBytes(path), existing);
    QVERIFY2(why.contains("left as it is"), qPrintable(why));
    // The lower-level writer must keep to the same rule, since it can be called without going
    // through saveProject.
    QVERIFY(!writeProjectJson(dir.path(), projectToJson(p)));
    QCOMPARE(readBytes(path), existing);
    // A refused save must not leave a half-written or temporary file beside the user's one.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"project.json"});
}

void TestProjectFile::failedWriteKeepsOldFile()
{
    QTemporaryDir dir;
    // A folder inside the temporary one, so that its write permission can be taken away while the
    // outer folder stays writable.
    const QString folder = dir.filePath("take");
    QVERIFY(QDir().mkpath(folder));
    SmartProject old;
    old.createdBy = QStringLiteral("old");
    QVERIFY(saveProject(folder, old));
    const QByteArray before = readBytes(folder + "/project.json");

    // Readable and searchable but not writable: no entry can be created, renamed or removed in the
    // folder, while the old project.json can still be read.
    QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                              | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther));
    SmartProject changed;
    changed.createdBy = QStringLiteral("new");
    QString why;
    bool ok;
    {
        // Lives only for this block, so the rights are back before the permissions are restored
        // and the results examined.
        WithoutFileOverride asUser;
        // (access() would answer for root's permitted set; try the real thing.)
        QFile probe(folder + "/probe");
        // If a file can be created all the same, the save would succeed and the test would prove
        // nothing. In that case it cleans up, restores the folder and skips; the destructor of
        // asUser still runs on that way out.
        if (probe.open(QIODevice::WriteOnly)) {
            probe.remove();
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            QSKIP("permission bits do not apply to this process");
        }
        ok = saveProject(folder, changed, &why);
    }
    // Comes before the checks because a failed check returns at once, and a folder left read-only
    // could then keep the temporary folder from being removed.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY(!ok);
    QVERIFY2(why.contains("cannot write") && why.contains("project.json"), qPrintable(why));
    QCOMPARE(readBytes(folder + "/project.json"), before);
    // Hidden files are listed too, so a temporary file whose name begins with a dot would be
    // noticed.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"project.json"});

    // A folder that does not exist: false with a reason, nothing created.
    QVERIFY(!saveProject(dir.filePath("gone"), changed, &why));
    QVERIFY(!why.isEmpty());
    QVERIFY(!QFileInfo::exists(dir.filePath("gone")));
}

void TestProjectFile::nothingOutsideTheFolder()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("take");
    QVERIFY(QDir().mkpath(folder));
    // Beside the session folder, not in it, yet still inside the temporary folder, so it is
    // cleaned up with the rest.
    const QString outside = dir.filePath("settings.json");
    const QByteArray outsideText = R"({"version": 1, "createdBy": "outside"})";
    QVERIFY(writeBytes(outside, outsideText));
    QVERIFY(QFile::link(outside, folder + "/project.json"));

    SmartProject p;
    // The link leads out of the folder, so the load must refuse it even though its target is a
    // readable project.
    QVERIFY(!loadProject(folder, p));
    QVERIFY(p.createdBy != QStringLiteral("outside"));
    QString why;
    // Writing through the link would overwrite the outside file; the comparison below shows that
    // its bytes are unchanged.
    QVERIFY(!saveProject(folder, p, &why));
    QVERIFY(!why.isEmpty());
    QCOMPARE(readBytes(outside), outsideText);

    // A link to a file inside the folder is followed.
    QVERIFY(QFile::remove(folder + "/project.json"));
    QVERIFY(writeBytes(folder + "/real.json", outsideText));
    QVERIFY(QFile::link(folder + "/real.json", folder + "/project.json"));
    QVERIFY(loadProject(folder, p));
    QCOMPARE(p.createdBy, QStringLiteral("outside"));

    // A relative way out, an absolute path and an empty name all give an empty path, which callers
    // have to treat as a refusal.
    QCOMPARE(sessionFilePath(folder, "../settings.json"), QString());
    QCOMPARE(sessionFilePath(folder, outside), QString());
    QCOMPARE(sessionFilePath(folder, ""), QString());
    // The file does not exist here, so a result does not depend on that. The folder part is in
    // canonical form, which matters when the temporary directory is itself reached through a link.
    QCOMPARE(sessionFilePath(folder, "clicks.json"), QFileInfo(folder).canonicalFilePath() + "/clicks.json");
}

void TestProjectFile::oversizedAndSpecialFiles()
{
    QTemporaryDir dir;
    // A FIFO is refused at once rather than read forever.
    QVERIFY(mkfifo(QFile::encodeName(dir.filePath("project.json")).constData(), 0600) == 0);
    SmartProject p;
    QString why;
    QVERIFY(!loadProject(dir.path(), p, &why));
    QVERIFY(!saveProject(dir.path(), p));
    // The name must be free again before the folder of the same name can be made.
    QVERIFY(QFile::remove(dir.filePath("project.json")));

    // A folder named project.json is left alone.
    QVERIFY(QDir(dir.path()).mkdir("project.json"));
    QVERIFY(!saveProject(dir.path(), p));
    QVERIFY(QFileInfo(dir.filePath("project.json")).isDir());
    QVERIFY(QDir(dir.path()).rmdir("project.json"));

    // A file larger than a project can be is neither read nor replaced.
    QFile big(dir.filePath("project.json"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    // Sets the size to one byte over the limit without writing any content, so the test is quick
    // even when the limit is large.
    QVERIFY(big.resize(kMaxSessionJsonBytes + 1));
    big.close();
    QVERIFY(!loadProject(dir.path(), p, &why));
    // The reason has to speak of the size, which shows that the file was refused for its length
    // and not for failing to parse.
    QVERIFY2(why.contains("bytes"), qPrintable(why));
    QVERIFY(!saveProject(dir.path(), p));
    // The unchanged size shows that the refused save neither cut the file short nor put a new one
    // in its place.
    QCOMPARE(QFileInfo(dir.filePath("project.json")).size(), kMaxSessionJsonBytes + 1);
}

// The moc output is included after this line because the Q_OBJECT class is defined in this .cpp;
// without it the meta-object through which Qt Test finds the slots would be undefined when
// linking.
VELMARINTH_TEST_MAIN(TestProjectFile)
#include "tst_project_file.moc"
