// The Director drawer and its polish checklist, offscreen: bubbles for each
// outcome, escaping of outside text, the outcome row, tokens, guide mode,
// the verb menu, keys, the chip flow and the checklist's Apply count.

#include "stage/DirectorDrawer.h"
#include "tests/support/TestMain.h"

#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>

using velmarinth::recording::EditHistoryEntry;
using velmarinth::recording::PolishStep;
using velmarinth::stage::DirectorDrawer;

namespace {

// Exercises DirectorDrawer through its public calls and through child widgets found by object name
// or button text, and checks the bubbles, signals, token gauge, layout and checklist that result.
// Tests that need a drawer build their own, so history, plan and mode do not carry over. A new
// history, mode or plan replaces child widgets whose deletion is deferred, so a lookup by name can
// still find old ones until settle() has run. Layout results also arrive through the event loop,
// which is why sizes and scroll positions are polled and not read at once.
QList<QLabel *> visibleLabels(QWidget *root, const QString &name)
{
    QList<QLabel *> out;
    for (QLabel *l : root->findChildren<QLabel *>(name))
        if (!l->isHidden() && l->parentWidget() && !l->testAttribute(Qt::WA_WState_Hidden))
            out.append(l);
    return out;
}

// Widgets from an earlier rebuild are deleted later; let that happen.
void settle()
{
    // processEvents() alone does not carry out deferred deletions, so they are sent explicitly
    // first. The call after it handles the layout and paint events that follow from them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Returns the first button whose text matches exactly, or null. Hidden buttons count too, and a
// label such as "Adjust…" must be given with its single ellipsis character.
QPushButton *buttonText(QWidget *root, const QString &text)
{
    for (QPushButton *b : root->findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Builds a checklist step. The target has no effect on the counting checked here; it lets a test
// recognise the step again in the result of checkedPlanOps().
PolishStep step(const QString &label, const QString &kind, bool checked, bool timed, const QString &target)
{
    PolishStep s;
    s.label = label;
    s.kind = kind;
    s.checked = checked;
    s.timed = timed;
    s.op.target = target;
    return s;
}

} // namespace

class TestDirectorDrawer : public QObject {
    Q_OBJECT
private slots:
    // The rows fix how an outcome text is sorted: case and blanks at either end are ignored, and a
    // text that is neither failed nor undone counts as applied.
    void failureTestInAnyCase_data()
    {
        QTest::addColumn<QString>("did");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<bool>("undone");
        QTest::newRow("nothing matched") << "  nothing MATCHED " << true << false;
        QTest::newRow("nothing changed") << "Nothing changed" << true << false;
        QTest::newRow("nothing changed lower, blanks") << "\t nothing changed  " << true << false;
        QTest::newRow("couldn't") << "Couldn't find a zoom" << true << false;
        QTest::newRow("could not") << "could not parse" << true << false;
        QTest::newRow("undone") << " UNDONE " << false << true;
        QTest::newRow("applied") << "Zoom 2x at 0:12" << false << false;
        // "Nothing changed" has to be the whole text, so this longer one counts as applied.
        // "Couldn't" above works differently: it marks a failure even with more words after it.
        QTest::newRow("nothing changed as part") << "Nothing changed here · zoom" << false << false;
    }
    void failureTestInAnyCase()
    {
        QFETCH(QString, did);
        QFETCH(bool, failed);
        QFETCH(bool, undone);
        QCOMPARE(DirectorDrawer::didFailed(did), failed);
        QCOMPARE(DirectorDrawer::didUndone(did), undone);
    }

    // Applied, "Nothing changed" and "Undone": the last two show their own
    // bubbles and no entry but the last could carry the outcome row.
    void historyBubbles()
    {
        DirectorDrawer drawer;
        drawer.resize(360, 700);
        drawer.show();
        // Switched on before the history arrives, so that a missing outcome row at the end can
        // only be due to the last entry.
        drawer.setOutcomeActionsVisible(true);
        // Each entry pairs what the user asked with what was done. The first has two edits joined
        // by " · ", the second failed, and the third has no request text.
        drawer.setHistory({{"zoom please", "Zoom 2x at 0:12 · Blur whole frame"},
                           {"do <b>magic</b> & more", "Nothing changed"},
                           {"", "Undone"}});
        settle();
        const QList<QLabel *> replies = drawer.findChildren<QLabel *>(QStringLiteral("bubbleReply"));
        // Each entry gets a reply, including the one without a request, so there are three replies
        // but only two request bubbles.
        QCOMPARE(replies.size(), 3);
        QCOMPARE(replies[0]->text(), QStringLiteral("✓ Applied."));
        QVERIFY(replies[1]->text().contains(QStringLiteral("No tokens charged.")));
        QVERIFY(replies[1]->text().contains(QStringLiteral("I couldn't map that to an edit.")));
        QCOMPARE(replies[2]->text(), QStringLiteral("↶ Undone."));
        // The user's text is escaped: shown literally, never as markup.
        const QList<QLabel *> asked = drawer.findChildren<QLabel *>(QStringLiteral("bubbleText"));
        QCOMPARE(asked.size(), 2); // the empty one gets no bubble
        QCOMPARE(asked[1]->text(), QStringLiteral("do &lt;b&gt;magic&lt;/b&gt; &amp; more"));
        // Details of the applied entry: two lines, zoom and blur dots, plain text.
        const QList<QLabel *> lines = drawer.findChildren<QLabel *>(QStringLiteral("detailLine"));
        // The outcome text is split at " · " into one line per edit, each with its own dot.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0]->text(), QStringLiteral("Zoom 2x at 0:12"));
        QCOMPARE(lines[0]->textFormat(), Qt::PlainText);
        const QList<QLabel *> dots = drawer.findChildren<QLabel *>(QStringLiteral("detailDot"));
        QCOMPARE(dots[0]->property("dotColour").toString(), QStringLiteral("#7C6CF5"));
        QCOMPARE(dots[1]->property("dotColour").toString(), QStringLiteral("#9A9EA8"));
        // The last entry is undone: no outcome row even though visibility is on.
        QVERIFY(!drawer.findChild<QWidget *>(QStringLiteral("directorOutcome")));
    }

    void outcomeRowOnAppliedLast()
    {
        DirectorDrawer drawer;
        drawer.show();
        drawer.setHistory({{"x", "Couldn't do it"}});
        // The flag arrives while the last entry is a failure, so no row exists to show. The drawer
        // has to remember it for the next rebuild.
        drawer.setOutcomeActionsVisible(true); // nothing to show yet
        settle();
        QVERIFY(!drawer.findChild<QWidget *>(QStringLiteral("directorOutcome")));
        // The added entry makes the last one an applied edit, which is the condition for the row
        // to be built.
        drawer.setHistory({{"x", "Couldn't do it"}, {"blur it", "Blur whole frame"}});
        settle();
        auto *row = drawer.findChild<QWidget *>(QStringLiteral("directorOutcome"));
        QVERIFY(row);
        QVERIFY(row->isVisible()); // the stored flag applies at the rebuild
        QSignalSpy keep(&drawer, &DirectorDrawer::keepRequested);
        QSignalSpy undo(&drawer, &DirectorDrawer::undoRequested);
        QSignalSpy adjust(&drawer, &DirectorDrawer::adjustRequested);
        // The three buttons only announce a wish: the history does not change, so the same row
        // stays usable for the next click.
        QTest::mouseClick(buttonText(row, QStringLiteral("Keep")), Qt::LeftButton);
        QTest::mouseClick(buttonText(row, QStringLiteral("Undo")), Qt::LeftButton);
        QTest::mouseClick(buttonText(row, QStringLiteral("Adjust…")), Qt::LeftButton);
        QCOMPARE(keep.size(), 1);
        QCOMPARE(undo.size(), 1);
        QCOMPARE(adjust.size(), 1);
        drawer.setOutcomeActionsVisible(false);
        // Turning the flag off hides the existing row straight away, without a new history.
        QVERIFY(!row->isVisible());
    }

    // An equal history costs nothing: no rebuild, the scroll stays put.
    void equalHistoryKeepsScroll()
    {
        DirectorDrawer drawer;
        drawer.resize(300, 300);
        drawer.show();
        std::vector<EditHistoryEntry> history;
        for (int i = 0; i < 3; ++i)
            history.push_back({QStringLiteral("a long request number %1 ").repeated(6).arg(i),
                               QStringLiteral("Zoom · Blur · Banner · Camera · iPhone")});
        drawer.setHistory(history);
        auto *convo = drawer.findChild<QScrollArea *>(QStringLiteral("directorConvo"));
        // The scroll range exists only after the layout has run, so the test waits until the
        // content overflows the small drawer.
        QTRY_VERIFY_WITH_TIMEOUT(convo->verticalScrollBar()->maximum() > 0, 10000);
        // Also waits for the automatic scroll to the bottom. If it were still pending, it could
        // overwrite the position set on the next line.
        QTRY_COMPARE_WITH_TIMEOUT(convo->verticalScrollBar()->value(), convo->verticalScrollBar()->maximum(), 10000);
        // A value near the top, away from the bottom where a rebuild would scroll to, so an
        // unwanted rebuild would show.
        convo->verticalScrollBar()->setValue(3);
        const int rebuilds = drawer.rebuildCount();
        // The same contents again: neither the rebuild counter nor the scroll position may change.
        drawer.setHistory(history);
        QCoreApplication::processEvents();
        QCOMPARE(drawer.rebuildCount(), rebuilds);
        QCOMPARE(convo->verticalScrollBar()->value(), 3);
        drawer.setHistory({});
        // The old bubbles are deleted later, so without this the lookup below could still find
        // them.
        settle();
        QVERIFY(drawer.findChildren<QFrame *>(QStringLiteral("bubbleA")).isEmpty());
    }

    void tokens_data()
    {
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("total");
        QTest::addColumn<bool>("rowShown");
        QTest::addColumn<bool>("gaugeShown");
        QTest::addColumn<double>("fillShare");
        // A negative count means the number is not known, and the whole row stays hidden even
        // though a total was given.
        QTest::newRow("unknown") << -1 << 500 << false << false << 0.0;
        // Without an allowance there is nothing to measure against, so the number is shown without
        // a gauge.
        QTest::newRow("no allowance") << 40 << 0 << true << false << 0.0;
        // 700 of 500 would be a share of 1.4; the fill stops at the full width of the track.
        QTest::newRow("over the allowance") << 700 << 500 << true << true << 1.0;
        QTest::newRow("half") << 250 << 500 << true << true << 0.5;
    }
    void tokens()
    {
        QFETCH(int, left);
        QFETCH(int, total);
        QFETCH(bool, rowShown);
        QFETCH(bool, gaugeShown);
        QFETCH(double, fillShare);
        DirectorDrawer drawer;
        drawer.resize(400, 600);
        drawer.show();
        drawer.setTokens(left, total);
        QCoreApplication::processEvents();
        auto *label = drawer.findChild<QLabel *>(QStringLiteral("directorTokens"));
        auto *track = drawer.findChild<QWidget *>(QStringLiteral("directorGauge"));
        auto *fill = drawer.findChild<QWidget *>(QStringLiteral("directorGaugeFill"));
        QCOMPARE(label->isVisible(), rowShown);
        // With the row hidden there is no text or gauge left to judge, so the row of test data
        // passes here.
        if (!rowShown)
            return;
        QCOMPARE(track->isVisible(), gaugeShown);
        // The number stands in bold markup; starting the match at ">" leaves the attributes of the
        // tag open.
        QVERIFY(label->text().contains(QStringLiteral(">%1</b>").arg(left)));
        QCOMPARE(label->toolTip(), QStringLiteral("%1 AI tokens left").arg(left));
        if (gaugeShown) {
            QVERIFY(label->text().endsWith(QStringLiteral(" of %1 tokens").arg(total)));
            // The fill follows the track, whose width comes from the layout, so the comparison is
            // repeated until both agree. A track of 300 px at a share of 0.5 gives 150 px.
            QTRY_COMPARE_WITH_TIMEOUT(fill->width(), int(std::lround(track->width() * fillShare)), 5000);
            // On a track of zero width the comparison above would hold as 0 = 0 without proving
            // anything.
            QVERIFY(track->width() > 0);
        } else {
            QVERIFY(label->text().endsWith(QStringLiteral(" tokens left")));
        }
    }

    void guideModeRebuildsOnceAndMovesSlot()
    {
        DirectorDrawer drawer;
        drawer.show();
        QWidget *slot = drawer.guideSlot();
        auto *hostLayout = slot->parentWidget()->layout();
        auto *plan = drawer.findChild<QFrame *>(QStringLiteral("directorPlan"));
        const int before = drawer.rebuildCount();
        drawer.setGuideMode(true);
        // Repeats the same mode on purpose: only the first call may rebuild, so the counter rises
        // by one and not by two.
        drawer.setGuideMode(true);
        QCOMPARE(drawer.rebuildCount(), before + 1);
        // Guide mode moves the slot to the top of the layout and hides the plan.
        QCOMPARE(hostLayout->indexOf(slot), 0);
        QVERIFY(slot->isVisible());
        QVERIFY(!plan->isVisible());
        settle();
        QVERIFY(buttonText(&drawer, QStringLiteral("summarise the session")));
        QSignalSpy recap(&drawer, &DirectorDrawer::recapShortcutRequested);
        // Both chips raise the same signal and differ in its argument: true for the snapshot,
        // false for the whole session.
        QTest::mouseClick(buttonText(&drawer, QStringLiteral("write up this snapshot")), Qt::LeftButton);
        QTest::mouseClick(buttonText(&drawer, QStringLiteral("summarise the session")), Qt::LeftButton);
        QCOMPARE(recap.size(), 2);
        QCOMPARE(recap[0][0].toBool(), true);
        QCOMPARE(recap[1][0].toBool(), false);
        drawer.setGuideMode(false);
        // Leaving guide mode has to put the slot back directly below the plan.
        QCOMPARE(hostLayout->indexOf(slot), hostLayout->indexOf(plan) + 1);
        // The last item is the stretch, at count() - 1. The slot must come before it, or the
        // stretch would push it to the bottom.
        QCOMPARE(hostLayout->indexOf(slot), hostLayout->count() - 2); // before the final stretch
        QVERIFY(!slot->isVisible());
        QVERIFY(plan->isVisible());
        auto *input = drawer.findChild<QPlainTextEdit *>(QStringLiteral("directorInputEdit"));
        QCOMPARE(input->placeholderText(), QStringLiteral("Describe the change you want…"));
    }

    void keysSubmitAndClose()
    {
        DirectorDrawer drawer;
        drawer.show();
        auto *input = drawer.findChild<QPlainTextEdit *>(QStringLiteral("directorInputEdit"));
        auto *status = drawer.findChild<QLabel *>(QStringLiteral("directorStatus"));
        QSignalSpy submitted(&drawer, &DirectorDrawer::commandSubmitted);
        QSignalSpy closed(&drawer, &DirectorDrawer::closeRequested);
        // Blanks only: a submitted command is trimmed, and this one would be left empty. The
        // drawer asks for text instead of sending it.
        input->setPlainText(QStringLiteral("   "));
        QTest::keyClick(input, Qt::Key_Return);
        QCOMPARE(submitted.size(), 0);
        QVERIFY(status->isVisible());
        QCOMPARE(status->text(), QStringLiteral("Type what you want changed first."));
        QVERIFY(status->styleSheet().contains(QStringLiteral("#F5A623")));
        input->setPlainText(QStringLiteral("  trim the first 5 seconds  "));
        // setPlainText leaves the cursor at the start. At the end, the line break added next
        // becomes trailing white space.
        input->moveCursor(QTextCursor::End);
        // Shift+Return adds a line break and sends nothing.
        QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(submitted.size(), 0);
        QVERIFY(input->toPlainText().contains(QChar('\n')) || input->toPlainText().contains(QChar(0x2029)));
        // This is the Enter key of the number pad, which has to submit just as Return does.
        QTest::keyClick(input, Qt::Key_Enter);
        QCOMPARE(submitted.size(), 1);
        // The outer blanks and the line break added above are both trimmed away.
        QCOMPARE(submitted[0][0].toString(), QStringLiteral("trim the first 5 seconds"));
        QVERIFY(!input->toPlainText().isEmpty()); // kept until clearInput
        drawer.clearInput();
        QVERIFY(input->toPlainText().isEmpty());
        QTest::keyClick(input, Qt::Key_Escape);
        QCOMPARE(closed.size(), 1);
        // Status text from outside is shown plainly.
        drawer.setStatus(QStringLiteral("<b>x</b>"), false);
        QCOMPARE(status->textFormat(), Qt::PlainText);
        // An empty status hides the label, so no blank line is left behind.
        drawer.setStatus(QString(), false);
        QVERIFY(!status->isVisible());
    }

    void verbMenuFillsTheBox()
    {
        DirectorDrawer drawer;
        drawer.show();
        auto *input = drawer.findChild<QPlainTextEdit *>(QStringLiteral("directorInputEdit"));
        input->setFocus();
        // The slash opens the menu only as the first character; after an "a" it is ordinary text.
        QTest::keyClicks(input, QStringLiteral("a/"));
        QCoreApplication::processEvents();
        QVERIFY(!drawer.verbMenu());
        input->clear();
        // The menu runs its own loop: a timer inside it picks the entry.
        int entries = 0;
        QString bannerText;
        // The menu opened by the slash blocks keyClicks() until it closes, so the choice has to
        // come from an event inside its loop. The timer keeps polling every 20 ms because the menu
        // does not exist yet when it starts.
        QTimer picker;
        picker.setInterval(20);
        QObject::connect(&picker, &QTimer::timeout, &drawer, [&] {
            QMenu *menu = drawer.verbMenu();
            if (!menu || !menu->isVisible())
                return;
            // Stopped first, so that a further tick during trigger() or close() cannot pick the
            // entry a second time.
            picker.stop();
            // The values are only noted here and compared after the menu has closed: a failed
            // QCOMPARE in the lambda would leave the lambda and not the test.
            entries = int(menu->actions().size());
            QAction *banner = menu->actions().at(6);
            bannerText = banner->text();
            banner->trigger();
            // trigger() activates the entry but does not close the menu; without this the loop
            // would go on and the test would hang.
            menu->close();
        });
        picker.start();
        QTest::keyClicks(input, QStringLiteral("/"));
        // The chosen text replaces the slash, and the "…" of the menu entry gives way to a blank
        // where the user goes on typing.
        QTRY_COMPARE_WITH_TIMEOUT(input->toPlainText(), QStringLiteral("add a banner saying "), 10000);
        QCOMPARE(entries, 11);
        QCOMPARE(bannerText, QStringLiteral("add a banner saying …"));
        // The cursor must stand at the end so that typing completes the phrase.
        QCOMPARE(input->textCursor().position(), input->toPlainText().size());
    }

    void chipFillsTheBox()
    {
        DirectorDrawer drawer;
        drawer.show();
        auto *input = drawer.findChild<QPlainTextEdit *>(QStringLiteral("directorInputEdit"));
        QSignalSpy submitted(&drawer, &DirectorDrawer::commandSubmitted);
        QTest::mouseClick(buttonText(&drawer, QStringLiteral("trim the first 5 seconds")), Qt::LeftButton);
        QCOMPARE(input->toPlainText(), QStringLiteral("trim the first 5 seconds"));
        // A chip only fills the box; the user can still edit the text before sending it.
        QCOMPARE(submitted.size(), 0);
    }

    // The chip host wraps: narrow, each chip on its own line; a chip wider
    // than the host stays alone on its line.
    void chipFlowWraps()
    {
        DirectorDrawer drawer;
        drawer.show();
        QWidget *host = drawer.findChild<QWidget *>(QStringLiteral("directorChips"));
        QLayout *flow = host->layout();
        QCOMPARE(flow->count(), 3);
        QVERIFY(flow->hasHeightForWidth());
        const int chipH = flow->itemAt(0)->sizeHint().height();
        int total = 0;
        for (int i = 0; i < flow->count(); ++i)
            total += flow->itemAt(i)->sizeHint().width() + 5;
        QCOMPARE(flow->heightForWidth(total + 100), chipH);
        // At 10 px each chip gets a row of its own: three chip heights and two gaps of 5. With
        // chips 24 high that is 82.
        QCOMPARE(flow->heightForWidth(10), 3 * chipH + 2 * 5);
        // The layout must answer an index past the end, and a negative one below, with null, since
        // Qt's layout code walks the items until it gets null.
        QVERIFY(!flow->itemAt(3));
        QVERIFY(!flow->takeAt(-1));
        host->setFixedWidth(10);
        // The second chip starts one chip height and one gap down. Polled, because the new width
        // takes effect only when the layout runs again.
        QTRY_COMPARE_WITH_TIMEOUT(flow->itemAt(1)->geometry().top(), chipH + 5, 5000);
        QCOMPARE(flow->itemAt(0)->geometry().left(), 0);
        QCOMPARE(flow->itemAt(1)->geometry().left(), 0);
    }

    void bubblesCappedToViewport()
    {
        DirectorDrawer drawer;
        drawer.resize(400, 500);
        drawer.show();
        drawer.setHistory({{"a request", "Zoom"}});
        auto *convo = drawer.findChild<QScrollArea *>(QStringLiteral("directorConvo"));
        // By the formula used for bubbleA further down, 100 px would give (100 - 24) × 0.92, about
        // 70. The cap does not go that low: the expected maximum is 120.
        convo->setFixedWidth(100);
        QTRY_VERIFY(convo->viewport()->width() <= 100);
        for (QFrame *f : drawer.findChildren<QFrame *>(QStringLiteral("bubbleU")))
            QCOMPARE(f->maximumWidth(), 120);
        // setFixedWidth set both the minimum and the maximum, so both have to be released before
        // the area can grow with the drawer.
        convo->setMinimumWidth(0);
        convo->setMaximumWidth(QWIDGETSIZE_MAX);
        drawer.resize(600, 500);
        QTRY_VERIFY(convo->viewport()->width() > 400);
        // The cap is 92 % of the viewport less 24 px: a viewport of 600 gives 576 × 0.92 = 529.92,
        // rounded to 530.
        QTRY_COMPARE(drawer.findChild<QFrame *>(QStringLiteral("bubbleA"))->maximumWidth(),
                     int(std::lround((convo->viewport()->width() - 24) * 0.92)));
    }

    // --- checklist ---

    void applyCountsTickedTimedSteps()
    {
        DirectorDrawer drawer;
        drawer.show();
        auto *apply = drawer.findChild<QPushButton *>(QStringLiteral("directorApply"));
        drawer.setPolishPlan({step("Zoom on the toolbar", "zoom", true, true, "zoom.add"),
                              step("Blur the email", "blur", true, true, "blur.add"),
                              step("Banner <b>Hi</b>", "text", true, true, "banner.add")},
                             QStringLiteral("3 steps map to edits"), true);
        QCOMPARE(apply->text(), QStringLiteral("Apply 3"));
        QVERIFY(apply->isEnabled());
        QCOMPARE(apply->toolTip(), QStringLiteral("Apply the ticked items (undoable)"));
        QList<QPushButton *> ticks = drawer.findChildren<QPushButton *>(QStringLiteral("directorPlanTick"));
        QCOMPARE(ticks.size(), 3);
        QCOMPARE(ticks[0]->text(), QStringLiteral("✓"));
        // Two of three ticks are removed, and the count has to follow each click without a new
        // plan.
        ticks[0]->click();
        ticks[1]->click();
        QCOMPARE(ticks[0]->text(), QString());
        QCOMPARE(apply->text(), QStringLiteral("Apply 1"));
        const auto ops = drawer.checkedPlanOps();
        QCOMPARE(int(ops.size()), 1);
        // The remaining operation must be that of the third step, which shows that each box is
        // tied to its own step.
        QCOMPARE(ops[0].target, QStringLiteral("banner.add"));
        ticks[2]->click();
        // At zero the number disappears from the text and the button is disabled.
        QCOMPARE(apply->text(), QStringLiteral("Apply"));
        QVERIFY(!apply->isEnabled());
        // Step labels come from the AI service: plain text.
        for (QLabel *l : drawer.findChildren<QLabel *>(QStringLiteral("directorPlanLabel")))
            QCOMPARE(l->textFormat(), Qt::PlainText);
        QSignalSpy applied(&drawer, &DirectorDrawer::applyPlanRequested);
        // Ticked again first, because a disabled button would ignore click() and emit nothing.
        ticks[2]->click();
        apply->click();
        QCOMPARE(applied.size(), 1);
    }

    void untimedAndNotApplicable()
    {
        DirectorDrawer drawer;
        drawer.show();
        auto *apply = drawer.findChild<QPushButton *>(QStringLiteral("directorApply"));
        // One step is ticked but untimed, the other ticked and timed. The last argument says that
        // the plan cannot be applied, which is a separate matter from the count.
        drawer.setPolishPlan({step("Tighten pacing", "other", true, false, "x"),
                              step("Zoom", "Zoom", true, true, "zoom.add")},
                             QString(), false);
        QList<QPushButton *> ticks = drawer.findChildren<QPushButton *>(QStringLiteral("directorPlanTick"));
        // An untimed step starts as ticked in the data, yet its box cannot be used.
        QVERIFY(!ticks[0]->isEnabled());
        QVERIFY(ticks[1]->isEnabled());
        QCOMPARE(apply->text(), QStringLiteral("Apply 1")); // the untimed step never counts
        // The button stays disabled although it counts one step, because the plan as a whole was
        // marked as not applicable.
        QVERIFY(!apply->isEnabled());
        QCOMPARE(apply->toolTip(), QStringLiteral("Can't be applied automatically yet"));
        // Kinds are matched by exact case: "Zoom" gets the same grey as the blur dot in
        // historyBubbles, while "zoom" has its own colour.
        QCOMPARE(DirectorDrawer::kindColour(QStringLiteral("Zoom")), QStringLiteral("#9A9EA8"));
        QCOMPARE(DirectorDrawer::kindColour(QStringLiteral("zoom")), QStringLiteral("#7C6CF5"));
        QCOMPARE(int(drawer.checkedPlanOps().size()), 1);
        drawer.clearPlan();
        QVERIFY(drawer.checkedPlanOps().empty());
        QVERIFY(!apply->isVisible());
        // A plan without steps may still carry a note, but Apply stays hidden because there is
        // nothing to apply.
        drawer.setPolishPlan({}, QStringLiteral("Nothing usable"), true);
        QVERIFY(!apply->isVisible());
        auto *polish = drawer.findChild<QPushButton *>(QStringLiteral("directorPolish"));
        QVERIFY(polish->isEnabled());
        // While a request is pending the button is disabled and shows a waiting text; ending it
        // has to bring back both the label and the click.
        drawer.setPending(true);
        QCOMPARE(polish->text(), QStringLiteral("Thinking…"));
        QVERIFY(!polish->isEnabled());
        drawer.setPending(false);
        QCOMPARE(polish->text(), QStringLiteral("✦ Polish this recording · 1 token"));
    }

    // A second plan replaces the rows; the first plan's boxes no longer
    // write into the new steps.
    void secondPlanReplacesTheFirst()
    {
        DirectorDrawer drawer;
        drawer.show();
        drawer.setPolishPlan({step("a", "zoom", true, true, "a"), step("b", "zoom", true, true, "b")}, {}, true);
        QList<QPushButton *> oldTicks = drawer.findChildren<QPushButton *>(QStringLiteral("directorPlanTick"));
        // A QPointer turns null once the button is deleted, so the test can tell whether the old
        // box still exists.
        QPointer<QPushButton> oldFirst = oldTicks[0];
        // settle() is left out on purpose here, so the old boxes may still be waiting for deletion
        // when one is clicked. The new step starts unticked.
        drawer.setPolishPlan({step("c", "blur", false, true, "c")}, {}, true);
        if (oldFirst)
            oldFirst->click();
        // If the old box still wrote to the first step, its click would tick "c" and this list
        // would hold one operation.
        QVERIFY(drawer.checkedPlanOps().empty());
        settle();
        QVERIFY(!oldFirst);
        QCOMPARE(drawer.findChildren<QPushButton *>(QStringLiteral("directorPlanTick")).size(), 1);
        auto *apply = drawer.findChild<QPushButton *>(QStringLiteral("directorApply"));
        QCOMPARE(apply->text(), QStringLiteral("Apply"));
    }
};

VELMARINTH_TEST_MAIN(TestDirectorDrawer)
#include "tst_director_drawer.moc"
