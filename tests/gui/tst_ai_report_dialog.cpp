// The "Report AI content" dialog with the real report centre: the result
// list and its snippets, preselection, the refusal without a description,
// and each route's outcome (the web service through the fake, the e-mail
// and manual routes through the centre's desktop hooks), copying once, and
// present() while a report is under way.

#include "ai/AiReportCenter.h"
#include "gui/AiReportDialog.h"
#include "tests/support/FakeService.h"
#include "tests/support/TestMain.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace velmarinth;
using Center = ai::AiReportCenter;

namespace {
// Finds a child by type and object name. It gives null when there is none, and callers use the
// result unchecked, so the names must match the dialog's.
template <typename T>
T *child(QWidget *w, const char *name)
{
    return w->findChild<T *>(QLatin1String(name));
}
// Keeps the order shown in the combo box, so a comparison covers both the entries and their order.
QStringList items(QComboBox *combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}
} // namespace

// The report centre is one shared instance for the whole run, so outputs recorded by one test are
// still listed in later ones. The order of the slots therefore matters: noResults() has to run
// before anything is recorded.
class AiReportDialogTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void noResults();
    void resultsAndPreselection();
    void sendWithoutDescription();
    void backendRoute();
    void emailRoute();
    void manualRouteCopiesOnce();
    void presentWhileSending();
    void outputIsPlainText();

private:
    // A fresh centre state: no outputs remembered is not possible to reset,
    // so each test records what it needs after marking where it starts.
    AiReportDialog *open(const QString &feature = {}) { return AiReportDialog::present(nullptr, feature); }
    // The two flags are read by the hooks at the time of the call, so a test can change them after
    // initTestCase() has installed the hooks.
    bool m_mailHandler = false;
    bool m_opens = true;
    // Addresses the centre asked to open, kept here in place of launching a real application.
    QList<QUrl> m_opened;
    test::FakeService m_fake;
};

void AiReportDialogTest::initTestCase()
{
    // The fake must be running before init() asks it for its base address.
    QVERIFY(m_fake.start());
    Center *center = Center::instance();
    center->setClientInfo("9.9", "linux");
    center->setMailHandlerProbe([this] { return m_mailHandler; });
    // Records the address and answers with m_opens, so no mail program starts during the tests.
    // Both hooks capture this object and use its current fields.
    center->setUrlOpener([this](const QUrl &url) {
        m_opened << url;
        return m_opens;
    });
}

void AiReportDialogTest::init()
{
    // Clearing the script keeps one test's canned replies from answering the next, and clearing
    // the requests lets the counts start from zero.
    m_fake.command("clear_script");
    m_fake.command("clear_requests");
    m_mailHandler = false;
    m_opens = true;
    m_opened.clear();
    // Set again for every test because manualRouteCopiesOnce() points the shared centre at a
    // closed port.
    Center::instance()->configure(m_fake.baseUrl(), {});
    QApplication::clipboard()->setText("before");
}

void AiReportDialogTest::cleanup()
{
    if (AiReportDialog *d = AiReportDialog::current())
        d->close();
    // The next test must get a new dialog: while current() is still set, present() would hand back
    // the old one with its old state.
    QTRY_VERIFY(!AiReportDialog::current());
}

void AiReportDialogTest::noResults()
{
    // First test: the centre has remembered nothing yet.
    AiReportDialog *d = open("AI answer");
    // The label asked for has no recorded output, so the fallback entry stands alone and is the
    // selected one.
    QCOMPARE(items(child<QComboBox>(d, "resultCombo")), QStringList {"Something else (describe it below)"});
    QPlainTextEdit *view = child<QPlainTextEdit>(d, "outputView");
    QCOMPARE(view->toPlainText(), QStringLiteral("Describe the AI content in Details below."));
    // The view holds a hint here, not an output, so it is disabled; with a real output selected it
    // is enabled.
    QVERIFY(!view->isEnabled());
    QCOMPARE(d->windowTitle(), QStringLiteral("Report AI content"));
    QVERIFY(!d->isModal());
    QCOMPARE(items(child<QComboBox>(d, "reasonCombo")),
             (QStringList {"Offensive or harmful", "Inaccurate or misleading", "Other"}));
    // isHidden() tells whether the widget itself was hidden, whatever the state of its parents, so
    // it also works before the window is on screen.
    QVERIFY(child<QLabel>(d, "statusLabel")->isHidden());
    QVERIFY(child<QPushButton>(d, "copyButton")->isHidden());
    QCOMPARE(AiReportDialog::present(nullptr, {}), d); // one at a time
}

void AiReportDialogTest::resultsAndPreselection()
{
    Center *center = Center::instance();
    // The stray spaces and line breaks must shrink to single spaces in the list, giving "first
    // output".
    center->recordOutput("Smart extract", "  first\n\n   output  ", "u1");
    // Eighty characters are too long for a snippet: the list keeps 59 and adds an ellipsis, 60 in
    // all, while the output view shows all eighty.
    center->recordOutput("AI answer", QString(80, 'a'), {});
    center->recordOutput("Session summary", "third", {});
    AiReportDialog *d = open("AI answer");
    QComboBox *combo = child<QComboBox>(d, "resultCombo");
    const QStringList list = items(combo);
    QVERIFY(list.size() >= 4);
    QCOMPARE(list.last(), QStringLiteral("Something else (describe it below)"));
    const QString time = QTime::currentTime().toString("HH:mm");
    // Newest first: the last output recorded is at index 0, so "AI answer" is at 1 and "Smart
    // extract" at 2.
    QVERIFY(list[0].startsWith("Session summary · ") && list[0].endsWith(" — third"));
    QCOMPARE(list[1], "AI answer · " + time + " — " + QString(59, 'a') + QChar(0x2026));
    // Takes everything after the first dash separator, which drops the label and the time.
    QCOMPARE(list[2].section(" — ", 1), QStringLiteral("first output"));
    QCOMPARE(combo->currentIndex(), 1);
    QPlainTextEdit *view = child<QPlainTextEdit>(d, "outputView");
    QCOMPARE(view->toPlainText(), QString(80, 'a'));
    QVERIFY(view->isEnabled());
    d->close();
    QTRY_VERIFY(!AiReportDialog::current());
    // A label no output carries preselects the newest.
    d = open("Polish plan");
    QCOMPARE(child<QComboBox>(d, "resultCombo")->currentIndex(), 0);
    QCOMPARE(child<QPlainTextEdit>(d, "outputView")->toPlainText(), QStringLiteral("third"));
}

void AiReportDialogTest::sendWithoutDescription()
{
    AiReportDialog *d = open();
    QComboBox *combo = child<QComboBox>(d, "resultCombo");
    combo->setCurrentIndex(combo->count() - 1); // "Something else"
    // Spaces and line breaks count as no description, so the dialog must refuse just as it would
    // for an empty field.
    child<QPlainTextEdit>(d, "detailsEdit")->setPlainText("   \n ");
    child<QPushButton>(d, "sendButton")->click();
    QLabel *status = child<QLabel>(d, "statusLabel");
    QVERIFY(!status->isHidden());
    QCOMPARE(status->text(), QStringLiteral("Please describe the AI content in Details."));
    QVERIFY(!d->isSending());
    // Gives the event loop time to deliver a request, so that a count of zero means none was sent
    // and not that it was still on its way.
    QTest::qWait(100);
    QCOMPARE(m_fake.requestsTo("/api/v1/ai/report").size(), 0);
}

void AiReportDialogTest::backendRoute()
{
    // Recorded before opening, because the dialog fills its list when it is presented.
    Center::instance()->recordOutput("AI answer", "The answer", {});
    AiReportDialog *d = open("AI answer");
    child<QComboBox>(d, "reasonCombo")->setCurrentIndex(1);
    QPushButton *send = child<QPushButton>(d, "sendButton");
    send->click(); // an output with no description is allowed
    QVERIFY(d->isSending());
    QCOMPARE(send->text(), QStringLiteral("Sending…"));
    QVERIFY(!send->isEnabled());
    // A disabled button ignores click(), and the single request counted below confirms that the
    // report went out once.
    send->click(); // ignored while sending
    QTRY_VERIFY_WITH_TIMEOUT(!d->isSending(), 20000);
    QCOMPARE(child<QLabel>(d, "statusLabel")->text(), QStringLiteral("Thank you — your report was sent to the Velmarinth team."));
    // After delivery the button is hidden, so the same report cannot be sent again from this
    // dialog.
    QVERIFY(send->isHidden());
    QCOMPARE(child<QPushButton>(d, "closeButton")->text(), QStringLiteral("Close"));
    const QJsonArray requests = m_fake.requestsTo("/api/v1/ai/report");
    QCOMPARE(requests.size(), 1);
    // The fake hands back the request body as text inside its own JSON record, so it has to be
    // parsed a second time.
    const QJsonObject body = QJsonDocument::fromJson(requests[0].toObject()["body"].toString().toUtf8()).object();
    QCOMPARE(body["reason"].toString(), QStringLiteral("Inaccurate or misleading"));
    QCOMPARE(body["output"].toString(), QStringLiteral("The answer"));
    // toString() gives an empty string for a missing key too, so this holds whether the comment is
    // sent empty or left out.
    QCOMPARE(body["comment"].toString(), QString());
}

void AiReportDialogTest::emailRoute()
{
    m_mailHandler = true;
    // The service's 400 reply makes the centre fall back to e-mail, since the probe now reports a
    // mail handler. The reply must be scripted before the click.
    m_fake.script({{"method", "POST"}, {"path", "/api/v1/ai/report"}, {"status", 400}, {"body", QJsonObject {{"detail", "no"}}}});
    // No details are typed, so this needs an output recorded by an earlier test to be selected;
    // with the fallback entry alone, Send would be refused.
    AiReportDialog *d = open();
    child<QPushButton>(d, "sendButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!d->isSending(), 20000);
    QCOMPARE(m_opened.size(), 1);
    QCOMPARE(child<QLabel>(d, "statusLabel")->text(),
             "Your email app has opened with the report filled in. Press Send there to deliver it to "
                 + Center::supportEmail() + ".");
    QVERIFY(child<QPushButton>(d, "sendButton")->isHidden());
    // The mail program may not deliver the report, so copying stays on offer although sending
    // again does not.
    QVERIFY(!child<QPushButton>(d, "copyButton")->isHidden());
    QCOMPARE(child<QPushButton>(d, "closeButton")->text(), QStringLiteral("Close"));
}

void AiReportDialogTest::manualRouteCopiesOnce()
{
    m_mailHandler = false;
    // Nothing listens at this address, so the request fails, and with no mail handler either the
    // manual route is what remains.
    Center::instance()->configure(test::closedLoopbackUrl(), {});
    AiReportDialog *d = open();
    QComboBox *combo = child<QComboBox>(d, "resultCombo");
    combo->setCurrentIndex(combo->count() - 1);
    child<QPlainTextEdit>(d, "detailsEdit")->setPlainText("It told me to delete my files.");
    child<QPushButton>(d, "sendButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!d->isSending(), 20000);
    QVERIFY(m_opened.isEmpty());
    QLabel *status = child<QLabel>(d, "statusLabel");
    const QString manual = "No email app is set up on this PC. Copy the report and email it to " + Center::supportEmail() + ".";
    QCOMPARE(status->text(), manual);
    QPushButton *send = child<QPushButton>(d, "sendButton");
    // Nothing has been delivered on this route, so Send comes back enabled with its first label
    // and the user can try again.
    QVERIFY(!send->isHidden() && send->isEnabled());
    QCOMPARE(send->text(), QStringLiteral("Send report"));
    QPushButton *copy = child<QPushButton>(d, "copyButton");
    copy->click();
    QVERIFY(QApplication::clipboard()->text().contains("What was wrong:\nIt told me to delete my files.\n"));
    QVERIFY(QApplication::clipboard()->text().startsWith("Velmarinth AI content report\n"));
    copy->click();
    // The second click must not add another "Copied." line to the status.
    QCOMPARE(status->text(), manual + "\nCopied.");
}

void AiReportDialogTest::presentWhileSending()
{
    Center *center = Center::instance();
    center->recordOutput("Polish plan", "plan", {});
    // The 800 ms delay holds the dialog in its sending state while the checks below run.
    m_fake.script({{"method", "POST"}, {"path", "/api/v1/ai/report"}, {"status", 201}, {"body", QJsonObject {}}, {"delay_ms", 800}});
    AiReportDialog *d = open("Polish plan");
    const QStringList before = items(child<QComboBox>(d, "resultCombo"));
    child<QPushButton>(d, "sendButton")->click();
    QVERIFY(d->isSending());
    center->recordOutput("Snapshot write-up", "new one", {});
    center->recordOutput("Highlights", "another", {});
    // A report under way does not lead to a second dialog; the same one is returned.
    QCOMPARE(AiReportDialog::present(nullptr, "Highlights"), d);
    QCOMPARE(items(child<QComboBox>(d, "resultCombo")), before); // kept while sending
    QCOMPARE(child<QComboBox>(d, "resultCombo")->currentIndex(), 0); // no "Highlights" in the kept list
    QTRY_VERIFY_WITH_TIMEOUT(!d->isSending(), 20000);
    // With the report done, presenting again rebuilds the list, so the new output can now be
    // selected.
    AiReportDialog::present(nullptr, "Highlights");
    // "Highlights" is ten characters long, so left(10) drops the time and the snippet that follow
    // it.
    QCOMPARE(child<QComboBox>(d, "resultCombo")->currentText().left(10), QStringLiteral("Highlights"));
}

void AiReportDialogTest::outputIsPlainText()
{
    Center::instance()->recordOutput("AI answer", "<b>not bold</b>", {});
    AiReportDialog *d = open("AI answer");
    // The tags come back as typed; had the view read them as markup, the plain text would be just
    // "not bold".
    QCOMPARE(child<QPlainTextEdit>(d, "outputView")->toPlainText(), QStringLiteral("<b>not bold</b>"));
    QCOMPARE(child<QLabel>(d, "statusLabel")->textFormat(), Qt::PlainText);
}

VELMARINTH_TEST_MAIN(AiReportDialogTest)
#include "tst_ai_report_dialog.moc"
