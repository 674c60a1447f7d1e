// AI content reports: the remembered outputs, the text form, and the three
// routes against real peers: the fake web service (201, 400, unreachable),
// a mailto handler registered in the test's private XDG tree that the
// desktop's opener really runs (on the test's own Xvfb, through Qt's xcb
// desktop services and xdg-open) (its captured URL decoded by Python's
// urllib.parse), and no handler at all.

#include "ai/AiReportCenter.h"
#include "tests/support/FakeService.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"
#include "tests/support/XvfbServer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>

using namespace velmarinth;
using namespace velmarinth::ai;
using Route = AiReportCenter::Route;

namespace {

// The script written by installMailHandler creates this file and the tests poll for it; init
// removes it so that an earlier capture is not mistaken for a new one.
QString captureFile() { return qEnvironmentVariable("XDG_RUNTIME_DIR") + "/captured-mailto.txt"; }

// A mail "program" for this test's desktop: it writes the URL it was
// started with to a file.
void installMailHandler(bool on)
{
    // Both XDG directories have to belong to the test run: the code below writes and deletes a
    // desktop entry and a mimeapps.list there, which in a real home would be the user's own mail
    // setting.
    const QString apps = qEnvironmentVariable("XDG_DATA_HOME") + "/applications";
    const QString desktop = apps + "/capture-mail.desktop";
    // Switching off removes the entry and the list of defaults, so the desktop finds no mailto
    // handler again. The script may stay behind, since nothing points to it any more.
    if (!on) {
        QFile::remove(desktop);
        QFile::remove(qEnvironmentVariable("XDG_CONFIG_HOME") + "/mimeapps.list");
        return;
    }
    QDir().mkpath(apps);
    const QString script = qEnvironmentVariable("XDG_RUNTIME_DIR") + "/capture-mail.sh";
    QFile s(script);
    // A failing QVERIFY in a helper returns from the helper alone. The test is marked as failed,
    // but its body runs on with a half-installed handler.
    QVERIFY(s.open(QIODevice::WriteOnly));
    // The URL is written to a .tmp file and then renamed, so a test that sees the final file can
    // read the whole URL. It goes through '%s' because a mailto URL is full of percent escapes,
    // which printf would interpret if the URL were its format.
    s.write("#!/bin/sh\nprintf '%s' \"$1\" > '" + captureFile().toUtf8() + ".tmp' && mv '" + captureFile().toUtf8()
            + ".tmp' '" + captureFile().toUtf8() + "'\n");
    s.close();
    // The desktop entry's Exec line starts the script directly, so it needs the owner's execute
    // bit.
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile d(desktop);
    QVERIFY(d.open(QIODevice::WriteOnly));
    // %u hands over the URL as one argument, which the script reads as $1. The MimeType line is
    // what makes the entry eligible for mailto links.
    d.write("[Desktop Entry]\nType=Application\nName=Capture mail\nExec=" + script.toUtf8()
            + " %u\nMimeType=x-scheme-handler/mailto;\n");
    d.close();
    // Makes the entry the default for mailto; the off branch above undoes this by deleting
    // mimeapps.list.
    QCOMPARE(test::runProcess("xdg-mime", {"default", "capture-mail.desktop", "x-scheme-handler/mailto"}), 0);
}

// Decoding in Python keeps the check independent of the Qt code that built the URL. A failed
// script yields an empty object, in which "bytes" reads as 0 and passes a "<= 1900" test, so
// callers also need to compare a field that cannot be empty.
QJsonObject decodeMailto(const QByteArray &url)
{
    QByteArray out;
    if (test::runProcess(test::TestEnv::python(), {test::TestEnv::sourceDir() + "/tests/ai/mailto_check.py"}, &out, 30000,
                         url)
        != 0)
        return {};
    return QJsonDocument::fromJson(out).object();
}

} // namespace

// The tests share one process-wide report centre and one fake service, so whatever a test sets on
// the centre outlives it. init puts the configuration back before each test, while the probe and
// opener have to be reset by the test that replaces them.
class AiReportsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void recentOutputs();
    void reportText_data();
    void reportText();
    void mailtoShrinksTheOutput();
    void backendAccepts();
    void backendRefusesThenEmailDraft();
    void unreachableWithoutHandlerIsManual();
    void noBaseUrlGoesStraightToEmail();
    void tokenOnlyToSecureTargets();

private:
    AiReportCenter *center() { return AiReportCenter::instance(); }
    test::FakeService m_fake;
};

void AiReportsTest::initTestCase()
{
    QVERIFY(m_fake.start());
    // Set once for the run; the "App:" line expected in reportText and the app_version and
    // platform checked in backendAccepts come from here.
    center()->setClientInfo("1.2.3", "linux");
}

void AiReportsTest::init()
{
    m_fake.command("clear_script");
    m_fake.command("clear_requests");
    // No handler is the starting point, so a test that wants a mail draft to open has to install
    // one itself.
    installMailHandler(false);
    QFile::remove(captureFile());
    center()->configure(m_fake.baseUrl(), [] { return QStringLiteral("at_secret_report_token"); });
}

void AiReportsTest::recentOutputs()
{
    QCOMPARE(AiReportCenter::instance(), center());
    // Thirteen outputs go in and twelve are kept, newest first, so F1 falls out and F2 is last.
    // The spaces and newline around the text check that it is trimmed.
    for (int i = 1; i <= 13; ++i)
        center()->recordOutput(QStringLiteral("F%1").arg(i), QStringLiteral("  output %1 \n").arg(i), {});
    // An output of nothing but white space is not remembered: F13 is still the first entry below.
    center()->recordOutput("blank", " \n\t ", "u");
    QList<AiReportCenter::RecentOutput> recent = center()->recentOutputs();
    QCOMPARE(recent.size(), 12);
    QCOMPARE(recent.first().feature, QStringLiteral("F13"));
    QCOMPARE(recent.first().text, QStringLiteral("output 13"));
    QCOMPARE(recent.last().feature, QStringLiteral("F2"));
    // One character over the limit: the first 8000 stay and the marker is added after them.
    // Exactly 8000, further down, is left untouched.
    center()->recordOutput("long", QString(8001, 'x'), "use_1");
    recent = center()->recentOutputs();
    QCOMPARE(recent.first().text, QString(8000, 'x') + QChar(0x2026) + " [shortened]");
    QCOMPARE(recent.first().usageId, QStringLiteral("use_1"));
    center()->recordOutput("exact", QString(8000, 'y'), {});
    QCOMPARE(center()->recentOutputs().first().text, QString(8000, 'y'));
    // A limit of 0 returns the text as it is rather than cutting it to nothing.
    QCOMPARE(AiReportCenter::shortened(QString(3, 'a'), 0), QString(3, 'a'));
}

void AiReportsTest::reportText_data()
{
    QTest::addColumn<QString>("feature");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("usage");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<QString>("expected"); // with REPORTED for the time line
    QTest::newRow("everything")
        << "AI answer" << "  The answer.  " << "use_9" << "Inaccurate or misleading" << "  It is wrong \n"
        << "Velmarinth AI content report\n\nReason: Inaccurate or misleading\nFeature: AI answer\nUsage ID: use_9\n"
           "App: Velmarinth 1.2.3 (linux)\nReported: REPORTED\n\nWhat was wrong:\nIt is wrong\n\nThe AI output:\nThe answer.\n";
    // With nothing filled in, reason and feature get default words, while the usage line and both
    // text sections disappear instead of standing empty.
    QTest::newRow("nothing") << "" << " " << "" << "" << "\n"
                             << "Velmarinth AI content report\n\nReason: Other\nFeature: Something else\n"
                                "App: Velmarinth 1.2.3 (linux)\nReported: REPORTED\n";
}

void AiReportsTest::reportText()
{
    QFETCH(QString, feature);
    QFETCH(QString, output);
    QFETCH(QString, usage);
    QFETCH(QString, reason);
    QFETCH(QString, comment);
    QFETCH(QString, expected);
    QString text = center()->buildReportText({feature, output, usage, reason, comment}, 8000);
    // The time is the one part that differs from run to run. It has to be UTC in this exact form
    // and within a minute of now; then it is replaced by REPORTED, so the rest can be compared
    // character by character.
    const QRegularExpression time("Reported: (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\n");
    const QRegularExpressionMatch m = time.match(text);
    QVERIFY(m.hasMatch());
    QVERIFY(qAbs(QDateTime::fromString(m.captured(1), Qt::ISODate).secsTo(QDateTime::currentDateTimeUtc())) < 60);
    text.replace(m.capturedStart(1), m.capturedLength(1), "REPORTED");
    QCOMPARE(text, expected);
}

void AiReportsTest::mailtoShrinksTheOutput()
{
    // Decoded by urllib.parse: the recipient, the subject, a body with at
    // most 1200 of 5000 output characters, within 1900 bytes.
    const AiReportCenter::Report report {"AI answer", QString(5000, 'z'), {}, {}, "short comment with ü & = ?"};
    const QUrl url = center()->buildMailtoUrl(report);
    const QJsonObject decoded = decodeMailto(url.toEncoded());
    QCOMPARE(decoded["scheme"].toString(), QStringLiteral("mailto"));
    QCOMPARE(decoded["to"].toString(), AiReportCenter::supportEmail());
    // The report has no reason, and the subject still names one: "Other".
    QCOMPARE(decoded["subject"].toString(), QStringLiteral("Velmarinth AI content report: Other"));
    QVERIFY(decoded["bytes"].toInt() <= 1900);
    const QString body = decoded["body"].toString();
    // The "&", "=" and "?" would end or split the query if they were not percent-encoded, and "ü"
    // takes two bytes in UTF-8.
    QVERIFY(body.contains("What was wrong:\nshort comment with ü & = ?\n"));
    // The count works because the fixed wording of the report has no small "z"; the time stamp's Z
    // is a capital.
    const int zs = int(body.count('z'));
    QVERIFY2(zs > 0 && zs <= 1200 && zs < 5000, qPrintable(QString::number(zs)));
    QVERIFY(body.contains(QChar(0x2026) + QStringLiteral(" [shortened]")));
    // A long comment is never cut, even past the limit.
    const QUrl longComment = center()->buildMailtoUrl({{}, QString(500, 'o'), {}, "Other", QString(3000, 'c')});
    const QJsonObject d2 = decodeMailto(longComment.toEncoded());
    QVERIFY(d2["body"].toString().contains("What was wrong:\n" + QString(3000, 'c') + "\n"));
    // The fixed wording has a few "o" of its own, so the bound is not zero; it still proves that
    // nearly all of the 500 were dropped in favour of the comment.
    QVERIFY(d2["body"].toString().count('o') < 60);
}

void AiReportsTest::backendAccepts()
{
    // Spaces around the base URL and slashes at its end must not reach the request: the fake is
    // asked below for the exact path.
    center()->configure("  " + m_fake.baseUrl() + "//  ", [] { return QStringLiteral("at_secret_report_token"); });
    QSignalSpy sent(center(), &AiReportCenter::sent);
    center()->submit({"AI answer", QString(9000, 'a'), "use_3", "", "bad"});
    QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 1, 20000);
    QCOMPARE(sent[0][0].value<Route>(), Route::Backend);
    QVERIFY(sent[0][1].toString().contains("Reason: Other\n"));
    // The route text is shortened at the same 8000 characters as the output in the request body.
    QVERIFY(sent[0][1].toString().contains(QString(8000, 'a') + QChar(0x2026)));
    const QJsonArray requests = m_fake.requestsTo("/api/v1/ai/report");
    QCOMPARE(requests.size(), 1);
    const QJsonObject request = requests[0].toObject();
    QCOMPARE(request["headers"].toObject()["authorization"].toString(), QStringLiteral("Bearer at_secret_report_token"));
    const QByteArray raw = request["body"].toString().toUtf8();
    const QJsonObject body = QJsonDocument::fromJson(raw).object();
    QCOMPARE(body.keys(), (QStringList {"app_version", "comment", "feature", "output", "platform", "reason",
                                        "reported_at", "usage_id"}));
    // A parsed QJsonObject hands out its keys sorted whatever order they came in, so the order on
    // the wire has to be checked on the raw bytes.
    QVERIFY(raw.startsWith("{\"app_version\":\"1.2.3\",\"comment\":\"bad\""));
    // The service gets the reason as it was given, empty here, although the readable text above
    // says "Other".
    QCOMPARE(body["reason"].toString(), QString());
    QCOMPARE(body["platform"].toString(), QStringLiteral("linux"));
    // The marker is 13 characters long: the ellipsis, a space and the 11 of "[shortened]".
    QCOMPARE(body["output"].toString().size(), 8000 + 13);
    QCOMPARE(body["usage_id"].toString(), QStringLiteral("use_3"));
}

void AiReportsTest::backendRefusesThenEmailDraft()
{
    installMailHandler(true);
    // The scripted 400 makes the service refuse the report, which must then go on to the email
    // route.
    m_fake.script({{"method", "POST"}, {"path", "/api/v1/ai/report"}, {"status", 400}, {"body", QJsonObject {{"detail", "no"}}}});
    QSignalSpy sent(center(), &AiReportCenter::sent);
    test::LogCapture log;
    center()->submit({"Smart extract", QString(5000, 'w'), {}, {}, {}});
    QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 1, 20000);
    QCOMPARE(sent[0][0].value<Route>(), Route::Email);
    // An exact count is possible because the rest of this report has no small "w": without a
    // comment there is no "What was wrong" heading.
    QCOMPARE(sent[0][1].toString().count('w'), 5000); // the copy text keeps it all
    // The signal can come before the desktop's opener has run the script, which is a separate
    // process, so the file gets a wait of its own.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(captureFile()), 20000);
    QFile f(captureFile());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QJsonObject decoded = decodeMailto(f.readAll());
    QVERIFY(decoded["subject"].toString().endsWith("Other"));
    QVERIFY(decoded["bytes"].toInt() <= 1900);
    QVERIFY(decoded["body"].toString().startsWith("Velmarinth AI content report\n\nReason: Other\nFeature: Smart extract\n"));
    QCOMPARE(log.count("handing it to email"), 1);
    QCOMPARE(log.count("at_secret_report_token"), 0);
}

void AiReportsTest::unreachableWithoutHandlerIsManual()
{
    // Nothing listens at this URL and init has removed the mail handler, so the first two routes
    // fail and the text is left for the user to copy.
    center()->configure(test::closedLoopbackUrl(), {});
    QSignalSpy sent(center(), &AiReportCenter::sent);
    center()->submit({{}, {}, {}, "Other", "it said something rude"});
    QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 1, 20000);
    QCOMPARE(sent[0][0].value<Route>(), Route::Manual);
    QVERIFY(sent[0][1].toString().contains("What was wrong:\nit said something rude\n"));
    // A handler started by mistake would write its file a little later; without the pause the
    // check could pass too early.
    QTest::qWait(300);
    QVERIFY(!QFile::exists(captureFile()));
}

void AiReportsTest::noBaseUrlGoesStraightToEmail()
{
    // Once spaces and the slash are stripped nothing is left, which counts as having no service at
    // all.
    center()->configure("  / ", {});
    QCOMPARE(center()->baseUrl(), QString(" ").trimmed());
    int probes = 0;
    QList<QUrl> opened;
    // With the probe and the opener replaced, the test runs without the desktop and sees the URL
    // directly.
    center()->setMailHandlerProbe([&] { return ++probes > 0; });
    center()->setUrlOpener([&](const QUrl &u) {
        opened << u;
        return true;
    });
    QSignalSpy sent(center(), &AiReportCenter::sent);
    center()->submit({"AI answer", "x", {}, "Offensive or harmful", {}});
    QCOMPARE(sent.size(), 1); // at once: nothing went over the network
    QCOMPARE(sent[0][0].value<Route>(), Route::Email);
    QCOMPARE(opened.size(), 1);
    QVERIFY(opened[0].toString().startsWith("mailto:" + AiReportCenter::supportEmail()));
    QCOMPARE(m_fake.requestsTo("/api/v1/ai/report").size(), 0);
    // The centre lives on after this test, and these lambdas hold references to its local
    // variables, so they must not stay installed.
    center()->setMailHandlerProbe({});
    center()->setUrlOpener({});
}

void AiReportsTest::tokenOnlyToSecureTargets()
{
    // The precondition for the rest: with a handler present the report would end as an opened mail
    // draft.
    QVERIFY(AiReportCenter::desktopHasMailHandler() == false);
    // A plain-HTTP service that is not loopback never sees the token; the
    // report itself still goes (and here fails over to the manual route).
    center()->configure("http://198.18.0.9:9", [] { return QStringLiteral("at_secret_report_token"); });
    QSignalSpy sent(center(), &AiReportCenter::sent);
    test::LogCapture log;
    center()->submit({{}, {}, {}, "Other", "x"});
    QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 1, 20000);
    // No peer is there to read the request's headers, so the log line is the evidence that the
    // token was left out.
    QCOMPARE(log.count("without the sign-in token"), 1);
    QCOMPARE(log.count("at_secret_report_token"), 0);
}

VELMARINTH_TEST_MAIN_XVFB(AiReportsTest)
#include "tst_ai_reports.moc"
