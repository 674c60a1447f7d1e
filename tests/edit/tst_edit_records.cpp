// Project values, edit records and the pause ledger.

#include "recording/edit/EditRecords.h"
#include "recording/edit/PauseLedger.h"
#include "recording/edit/SmartProject.h"
#include "tests/support/TestMain.h"

#include <QMetaType>
#include <QVariant>

#include <atomic>
#include <thread>
#include <vector>

using namespace velmarinth::recording;

// Pins down the starting values of the edit records and the arithmetic of paused time, comparing
// fresh objects and short call sequences with literal numbers. Qt Test runs the private slots one
// by one, and a slot with a _data twin runs once for each row that twin adds. The slots share no
// objects; each builds its own. Most of the ledger checks replay begin and end calls first and
// only then ask about chosen moments, while the last slot asks from several threads during the
// writing.
class TestEditRecords : public QObject {
    Q_OBJECT

private slots:
    void projectDefaults();
    void elementDefaults();
    void projectCopiesAreIndependent();
    void layoutTexts_data();
    void layoutTexts();
    void layoutCodesToText();
    void editRecordDefaults();
    void editSpecMetaType();
    void ledger_data();
    void ledger();
    void ledgerOpenInterval();
    void ledgerClear();
    void ledgerReadersWhileOwnerWrites();
};

void TestEditRecords::projectDefaults()
{
    // Built with no arguments and const, so each value below comes from the type itself. QCOMPARE
    // on doubles is a relative comparison, so 0.05 or 0.04 need not match to the last bit.
    const SmartProject p;
    QCOMPARE(p.version, 1);
    QCOMPARE(p.smartCapture, false);
    QCOMPARE(p.createdBy, QStringLiteral("sck"));
    QCOMPARE(p.geometry.videoW, 0);
    QCOMPARE(p.geometry.pxPerPt, 1.0);
    QVERIFY(p.sources.screen.isEmpty() && p.sources.camera.isEmpty() && p.sources.events.isEmpty());
    QCOMPARE(p.background.enabled, false);
    QCOMPARE(p.background.padding, 0.05);
    QCOMPARE(p.background.round, 0.04);
    QCOMPARE(p.background.shadowOpacity, 0.8);
    QCOMPARE(p.background.color, QStringLiteral("#0B0B0F"));
    QCOMPARE(p.background.style, QStringLiteral("solid"));
    QCOMPARE(p.background.color2, QStringLiteral("#1C2230"));
    QCOMPARE(p.zoom.autoZoom, true);
    QCOMPARE(p.zoom.level, 2.0);
    QCOMPARE(p.zoom.style, QStringLiteral("smooth"));
    QCOMPARE(p.cursor.enabled, true);
    QCOMPARE(p.cursor.size, 1.4);
    QCOMPARE(p.cursor.stiffness, 200.0);
    QCOMPARE(p.cursor.damping, 28.0);
    QCOMPARE(p.cursor.hideWhenIdle, true);
    QCOMPARE(p.cursor.clickFx, QStringLiteral("ring"));
    QCOMPARE(p.cursor.styleId, QStringLiteral("glow"));
    QCOMPARE(p.cursor.color, QStringLiteral("#FFFFFF"));
    QCOMPARE(p.camera.enabled, false);
    QCOMPARE(p.camera.size, 0.15);
    QCOMPARE(p.camera.round, 0.5);
    QCOMPARE(p.camera.border, true);
    QCOMPARE(p.camera.layout, CameraLayout::BottomRight);
    // Ties the default to its text form too: BottomRight has code 0, which is also what
    // cameraLayoutFromString gives for a text it does not know.
    QCOMPARE(cameraLayoutToString(p.camera.layout), QStringLiteral("br"));
    QCOMPARE(p.camera.cx, -1.0);
    QCOMPARE(p.camera.cy, -1.0);
    // The braces make a temporary list of copies, which is enough for reading. Both tracks must
    // start alike.
    for (const AudioTrackMix &mix : {p.audio.system, p.audio.mic}) {
        QCOMPARE(mix.muted, false);
        QCOMPARE(mix.gain, 1.0);
        QCOMPARE(mix.denoise, false);
    }
    QCOMPARE(p.iphone.enabled, false);
    QCOMPARE(p.iphone.size, -1.0);
    QCOMPARE(p.captionsEnabled, true);
    QCOMPARE(p.annotationEntrance, QStringLiteral("appear"));
}

void TestEditRecords::elementDefaults()
{
    const ZoomSegment z;
    QCOMPARE(z.easeInMs, 350);
    QCOMPARE(z.easeOutMs, 350);
    // The same 2.0 as the project-wide zoom.level, so a segment made without a level zooms as far
    // as the project default.
    QCOMPARE(z.level, 2.0);
    QCOMPARE(z.cx, 0.5);
    QCOMPARE(z.edit, false);
    const CameraSpan span;
    QCOMPARE(span.mode, QStringLiteral("hidden"));
    QCOMPARE(span.easeMs, 300);
    const BlurItem blur;
    QCOMPARE(blur.w, 0.2);
    QCOMPARE(blur.h, 0.2);
    QCOMPARE(blur.strength, 0.6);
    QCOMPARE(blur.shape, QStringLiteral("rect"));
    const CaptionItem caption;
    QCOMPARE(caption.position, QStringLiteral("bottom"));
    QCOMPARE(caption.scale, 1.0);
    QCOMPARE(caption.cx, -1.0);
    QCOMPARE(caption.weight, 0);
    const CameraSegmentFile segment;
    QCOMPARE(segment.endMs, 0);
}

void TestEditRecords::projectCopiesAreIndependent()
{
    SmartProject a;
    a.zoom.segments.append(ZoomSegment{});
    AnnotationSpan span;
    span.startMs = 10;
    span.endMs = 20;
    span.marks.append(AnnotationMark{});
    a.annotations.append(span);

    SmartProject b = a;
    // If the copy still shared its segment list with a, this write would show up in a and the
    // check for 2.0 below would fail.
    b.zoom.segments[0].level = 3.0;
    // This write goes two lists deep, through the annotations and then the marks. Both levels have
    // to separate from a; a shared inner list would turn a's Stroke into a Pin.
    b.annotations[0].marks[0].kind = AnnotationMark::Pin;
    QCOMPARE(a.zoom.segments[0].level, 2.0);
    QCOMPARE(a.annotations[0].marks[0].kind, int(AnnotationMark::Stroke));

    // From here on b is moved from and is not read again; its edited level of 3.0 must arrive in
    // moved.
    SmartProject moved = std::move(b);
    QCOMPARE(moved.zoom.segments[0].level, 3.0);
    // Resetting is move-assigning a default-constructed project.
    moved = SmartProject();
    // The reset has to drop list contents as well as plain fields, or a segment of the previous
    // project would survive into the next one.
    QVERIFY(moved.zoom.segments.isEmpty());
    QVERIFY(moved.annotations.isEmpty());
}

void TestEditRecords::layoutTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("code");
    QTest::newRow("br") << "br" << 0;
    QTest::newRow("bl") << "bl" << 1;
    QTest::newRow("tr") << "tr" << 2;
    QTest::newRow("tl") << "tl" << 3;
    QTest::newRow("tc") << "tc" << 4;
    QTest::newRow("ml") << "ml" << 5;
    QTest::newRow("mr") << "mr" << 6;
    QTest::newRow("bc") << "bc" << 7;
    QTest::newRow("cc") << "cc" << 8;
    QTest::newRow("upper case") << "BR" << 0;
    // The "BR" row gives 0 whether or not case matters. This one tells the two apart: a lookup
    // that ignored case would answer 3. The padded row does the same for trimming, where " bl"
    // would otherwise give 1.
    QTest::newRow("upper case tl") << "TL" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("padded") << " bl" << 0;
    QTest::newRow("unknown") << "top" << 0;
}

void TestEditRecords::layoutTexts()
{
    QFETCH(QString, text);
    QFETCH(int, code);
    QCOMPARE(int(cameraLayoutFromString(text)), code);
}

void TestEditRecords::layoutCodesToText()
{
    // The index in this array is the layout's code, so the order is part of the check. A new
    // layout needs an entry here, a higher loop bound, and a new first invalid code in place of
    // the 9 below.
    const char *texts[] = {"br", "bl", "tr", "tl", "tc", "ml", "mr", "bc", "cc"};
    for (int code = 0; code <= 8; ++code) {
        QCOMPARE(cameraLayoutToString(CameraLayout(code)), QString::fromLatin1(texts[code]));
        QCOMPARE(int(cameraLayoutFromString(cameraLayoutToString(CameraLayout(code)))), code);
    }
    // One step past each end of the range 0 to 8: codes without a layout fall back to the text of
    // code 0.
    QCOMPARE(cameraLayoutToString(CameraLayout(9)), QStringLiteral("br"));
    QCOMPARE(cameraLayoutToString(CameraLayout(-1)), QStringLiteral("br"));
}

void TestEditRecords::editRecordDefaults()
{
    const EditSpec spec;
    QCOMPARE(spec.trimStart, 0.0f);
    QCOMPARE(spec.trimEnd, -1.0f);
    QCOMPARE(spec.speed, 1.0f);
    QCOMPARE(spec.systemVolume, 1.0f);
    QCOMPARE(spec.micVolume, 1.0f);
    QVERIFY(spec.crop.isNull());
    // A default Qt size is -1 by -1 and therefore not valid, whereas 0 by 0 would count as valid
    // and fail here.
    QVERIFY(!spec.outputSize.isValid());
    QCOMPARE(spec.audioMode, QStringLiteral("duck"));
    QCOMPARE(spec.smartComposite, false);
    QCOMPARE(spec.outputWidth, 0);
    QCOMPARE(spec.project.version, 1);

    const EditOp op;
    QCOMPARE(op.atSec, -1.0);
    QCOMPARE(op.endSec, -1.0);
    // The extra parentheses keep the commas inside the braces from being taken as further macro
    // arguments. The default covers 0 to 1 both ways, so hasRect is what tells a given rectangle
    // from this one.
    QCOMPARE(op.rect, (RectN{0.0, 0.0, 1.0, 1.0}));
    QCOMPARE(op.hasRect, false);
    QCOMPARE(op.spatial, false);
    QCOMPARE(op.value, 0.0);

    const AnnotationMark mark;
    QCOMPARE(mark.kind, int(AnnotationMark::Stroke));
    // QColor::name() writes lower-case hex digits, so the expected text must be lower case too.
    QCOMPARE(mark.color.name(), QStringLiteral("#7b6cf6"));
    QCOMPARE(mark.width, 0.004);
    QCOMPARE(mark.number, 0);

    const SmartProjectSeed seed;
    QCOMPARE(seed.createdBy, QStringLiteral("sck"));
    QCOMPARE(seed.screen, QStringLiteral("recording.mp4"));
    QCOMPARE(seed.events, QStringLiteral("clicks.json"));
    QCOMPARE(seed.cameraSize, 0.15);
    QCOMPARE(seed.pxPerPt, 1.0);

    const CursorSample sample;
    QCOMPARE(sample.down, false);

    const PausableTimer timer;
    QVERIFY(!timer.clock.isValid());
    QVERIFY(!timer.pauses.isPaused());
}

void TestEditRecords::editSpecMetaType()
{
    // Called twice on purpose: a repeated registration must leave the type usable.
    registerEditSpecMetaType();
    registerEditSpecMetaType();
    // A lookup by name finds a custom type only once it is registered under exactly this qualified
    // name, while fromType works without that. Comparing both shows that the name leads to the
    // right type.
    const QMetaType type = QMetaType::fromName("velmarinth::recording::EditSpec");
    QVERIFY(type.isValid());
    QCOMPARE(type, QMetaType::fromType<EditSpec>());

    EditSpec spec;
    spec.outputPath = QStringLiteral("/tmp/out.mp4");
    spec.cursor.append(CursorSample{1.0, 2.0, 3.0, true});
    spec.zoomSegments.append(ZoomSegment{});
    const QVariant v = QVariant::fromValue(spec);
    const EditSpec back = v.value<EditSpec>();
    QCOMPARE(back.outputPath, spec.outputPath);
    QCOMPARE(back.cursor.size(), 1);
    QCOMPARE(back.cursor[0].down, true);
}

// Each row: operations "b<t>" (beginPause), "e<t>" (endPause), then the
// expected pausedBefore values at the probe times.
void TestEditRecords::ledger_data()
{
    // The probes and expected lists of a row must have equal length, since ledger() walks them
    // with one index.
    QTest::addColumn<QStringList>("ops");
    QTest::addColumn<QList<qint64>>("probes");
    QTest::addColumn<QList<qint64>>("expected");
    QTest::addColumn<bool>("paused");

    // At 2000 the pause has lasted 1000; from 3000 on the total stays at 2000.
    QTest::newRow("one closed interval") << QStringList{"b1000", "e3000"} << QList<qint64>{500, 1000, 2000, 3000, 5000}
                                         << QList<qint64>{0, 0, 1000, 2000, 2000} << false;
    // The second begin is ignored, so the length is 3000 - 2000 = 1000 and not 500.
    QTest::newRow("begin twice is one interval")
        << QStringList{"b2000", "b2500", "e3000"} << QList<qint64>{4000} << QList<qint64>{1000} << false;
    QTest::newRow("end without open pause changes nothing")
        << QStringList{"e100", "b1000", "e1500", "e9000"} << QList<qint64>{10000} << QList<qint64>{500} << false;
    QTest::newRow("end before start closes at start")
        << QStringList{"b1000", "e500"} << QList<qint64>{2000} << QList<qint64>{0} << false;
    QTest::newRow("two intervals") << QStringList{"b100", "e200", "b1000", "e1300"}
                                   << QList<qint64>{150, 200, 999, 1100, 2000}
                                   << QList<qint64>{50, 100, 100, 200, 400} << false;
    // An open pause keeps counting up to the probe: at 4000 that is 100 from the closed interval
    // plus 3000 from the open one.
    QTest::newRow("open after closed") << QStringList{"b100", "e200", "b1000"} << QList<qint64>{500, 4000}
                                       << QList<qint64>{100, 3100} << true;
    QTest::newRow("100 ns ticks") << QStringList{"b10000000", "e30000000"} << QList<qint64>{50000000}
                                  << QList<qint64>{20000000} << false;
    QTest::newRow("empty") << QStringList{} << QList<qint64>{0, 1000} << QList<qint64>{0, 0} << false;
}

void TestEditRecords::ledger()
{
    QFETCH(QStringList, ops);
    QFETCH(QList<qint64>, probes);
    QFETCH(QList<qint64>, expected);
    QFETCH(bool, paused);
    PauseLedger ledger;
    for (const QString &op : ops) {
        // The first letter picks the call and the rest is the time. Anything that does not start
        // with b counts as an end.
        const qint64 t = op.mid(1).toLongLong();
        if (op.startsWith(QLatin1Char('b')))
            ledger.beginPause(t);
        else
            ledger.endPause(t);
    }
    // Probes run after all operations, so an early one such as 500 asks about the past and must
    // not be charged for a pause that began at 1000.
    for (qsizetype i = 0; i < probes.size(); ++i)
        QCOMPARE(ledger.pausedBefore(probes[i]), expected[i]);
    QCOMPARE(ledger.isPaused(), paused);
}

void TestEditRecords::ledgerOpenInterval()
{
    PauseLedger ledger;
    ledger.beginPause(1000);
    QVERIFY(ledger.isPaused());
    QCOMPARE(ledger.pausedBefore(4000), 3000);
    QCOMPARE(ledger.pausedBefore(1000), 0);
    // An end of -1 marks the interval as still open.
    QCOMPARE(ledger.intervals(), (QList<PauseLedger::Interval>{{1000, -1}}));
    ledger.endPause(500);
    QVERIFY(!ledger.isPaused());
    // The early end is raised to the start, leaving an interval of length zero in the list rather
    // than a negative one or none.
    QCOMPARE(ledger.intervals(), (QList<PauseLedger::Interval>{{1000, 1000}}));
    QCOMPARE(ledger.pausedBefore(4000), 0);
}

void TestEditRecords::ledgerClear()
{
    PauseLedger ledger;
    ledger.beginPause(10);
    ledger.endPause(20);
    ledger.beginPause(30);
    ledger.clear();
    QVERIFY(!ledger.isPaused());
    QCOMPARE(ledger.pausedBefore(1000), 0);
    QVERIFY(ledger.intervals().isEmpty());
    // After clear() a new pause counts from its own start, 150 - 100 = 50, with nothing left over
    // from the closed 10 or the open 30.
    ledger.beginPause(100);
    QCOMPARE(ledger.pausedBefore(150), 50);
}

// The owner's thread pauses and resumes on a clock it advances; readers on
// other threads derive take time from it. Take time never runs backwards and
// never stands still outside a pause, whatever they see.
void TestEditRecords::ledgerReadersWhileOwnerWrites()
{
    PauseLedger ledger;
    std::atomic<qint64> clock{0};
    std::atomic<bool> done{false};
    // Readers only count their failures, because a failing QCOMPARE would return from the lambda
    // alone. The main thread checks the total after the joins.
    std::atomic<int> failures{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        // The lambda holds references to locals of this function. No check that could return early
        // may stand between here and the joins, since destroying a running std::thread ends the
        // program.
        readers.emplace_back([&] {
            qint64 lastTake = 0;
            while (!done.load()) {
                // Read once and used for both terms, so that take belongs to a single moment even
                // while the owner moves on.
                const qint64 raw = clock.load();
                const qint64 take = raw - ledger.pausedBefore(raw);
                if (take < lastTake || take < 0 || take > raw)
                    failures.fetch_add(1);
                lastTake = take;
                (void)ledger.isPaused();
                (void)ledger.intervals();
            }
        });
    }
    qint64 expectedPaused = 0;
    for (int i = 0; i < 2000; ++i) {
        // A round advances the clock by 3 + 2 + 3 = 8 and pauses for 2 of those, so 2000 rounds
        // end at 16000 with 4000 paused.
        const qint64 start = clock.load() + 3;
        clock.store(start);
        // Must come before the clock moves to start + 2. Otherwise a reader could count those 2
        // ticks as take time and then see them withdrawn once the pause is recorded, making take
        // time run backwards.
        ledger.beginPause(start);
        clock.store(start + 2);
        ledger.endPause(start + 2);
        expectedPaused += 2;
        clock.store(start + 5);
    }
    done.store(true);
    for (std::thread &t : readers)
        t.join();
    QCOMPARE(failures.load(), 0);
    QCOMPARE(ledger.pausedBefore(clock.load() + 1), expectedPaused);
    // Rounds leave 6 running ticks between pauses, so no two intervals touch and each one stays in
    // the list.
    QCOMPARE(ledger.intervals().size(), 2000);
}

// The .moc include that follows supplies the meta-object code of a Q_OBJECT class declared in a
// source file.
VELMARINTH_TEST_MAIN_CORE(TestEditRecords)
#include "tst_edit_records.moc"
