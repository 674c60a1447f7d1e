/*
 * Delivers a user's complaint about AI output and tells listeners which way it went. submit posts
 * JSON when configure has given a base URL, and the reply comes back in onBackendReply. A missing
 * URL or a failed reply leads to sendByEmail, which tries a mailto draft and otherwise leaves the
 * text to be copied. configure and setClientInfo belong before submit, which reads their values
 * when it runs. The list of recent outputs stands apart: a report carries its own output text.
 */
#include "ai/AiReportCenter.h"

#include "auth/ApiClient.h"
#include "foundation/ToolRunner.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>

Q_LOGGING_CATEGORY(lcReport, "velmarinth.ai.report")

namespace velmarinth::ai {

namespace {
const int kRouteMetaType = qRegisterMetaType<AiReportCenter::Route>();

QString utcNow() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate); }

QByteArray percentEncoded(const QString &text)
{
    // Every byte outside letters, digits and "-._~" is escaped.
    return QUrl::toPercentEncoding(text);
}
} // namespace

AiReportCenter::AiReportCenter(QObject *parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
{
    Q_UNUSED(kRouteMetaType);
}

namespace {
// Goes null by itself when the centre is deleted, so instance() and dropReportCenter() cannot meet
// a dangling pointer.
QPointer<AiReportCenter> g_reportCenter;

void dropReportCenter()
{
    delete g_reportCenter.data();
}
} // namespace

AiReportCenter *AiReportCenter::instance()
{
    // The application must exist by the first call, as it becomes the centre's parent. The check
    // takes no lock.
    if (!g_reportCenter) {
        g_reportCenter = new AiReportCenter(QCoreApplication::instance());
        // The centre goes while the application still exists, not among
        // its children after it has begun to go: its network manager's
        // thread, still delivering a closed connection's events, would
        // otherwise race the application's teardown (a crash at exit).
        qAddPostRoutine(dropReportCenter);
    }
    return g_reportCenter;
}

QString AiReportCenter::supportEmail() { return QStringLiteral("ai-reports@velmarinth.app"); }

QString AiReportCenter::shortened(const QString &text, int n)
{
    // An `n` of zero or less means no limit. The marker comes on top of `n`: 8001 units cut at
    // 8000 come back as 8013.
    if (n > 0 && text.size() > n) {
        qsizetype keep = n;
        // Never leave half a surrogate pair behind.
        if (text.at(keep - 1).isHighSurrogate())
            --keep;
        return text.left(keep) + QChar(0x2026) + QStringLiteral(" [shortened]");
    }
    return text;
}

void AiReportCenter::configure(const QString &baseUrl, std::function<QString()> accessTokenProvider)
{
    // submit appends a path that begins with a slash, so trailing slashes go. A base made of
    // slashes alone ends up empty, which submit takes as no backend.
    QString url = baseUrl.trimmed();
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    m_baseUrl = url;
    // Kept, not called: submit asks for the token at every report, so a renewed one is picked up.
    m_accessTokenProvider = std::move(accessTokenProvider);
}

void AiReportCenter::setClientInfo(const QString &appVersion, const QString &platform)
{
    m_appVersion = appVersion;
    m_platform = platform;
}

void AiReportCenter::recordOutput(const QString &feature, const QString &text, const QString &usageId)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    // Appending at the back and dropping from the front keeps the newest entries; a 13th output
    // pushes out the first.
    m_recent.append({feature, shortened(trimmed, kOutputLimit), usageId, QDateTime::currentDateTime()});
    while (m_recent.size() > kMaxRecent)
        m_recent.removeFirst();
}

QList<AiReportCenter::RecentOutput> AiReportCenter::recentOutputs() const
{
    QList<RecentOutput> newestFirst(m_recent.crbegin(), m_recent.crend());
    return newestFirst;
}

// `outputLimit` cuts the AI output only; the comment goes in whole. Each value is filled into its
// own template before it is appended, so a "%1" inside user text is not mistaken for a
// placeholder.
QString AiReportCenter::buildReportText(const Report &report, int outputLimit) const
{
    QString text = QStringLiteral("Velmarinth AI content report\n\n");
    text += QStringLiteral("Reason: %1\n").arg(report.reason.isEmpty() ? QStringLiteral("Other") : report.reason);
    text += QStringLiteral("Feature: %1\n").arg(report.feature.isEmpty() ? QStringLiteral("Something else") : report.feature);
    if (!report.usageId.isEmpty())
        text += QStringLiteral("Usage ID: %1\n").arg(report.usageId);
    text += QStringLiteral("App: Velmarinth %1 (%2)\n").arg(m_appVersion, m_platform);
    text += QStringLiteral("Reported: %1\n").arg(utcNow());
    const QString comment = report.comment.trimmed();
    if (!comment.isEmpty())
        text += QStringLiteral("\nWhat was wrong:\n%1\n").arg(comment);
    const QString output = report.output.trimmed();
    if (!output.isEmpty())
        text += QStringLiteral("\nThe AI output:\n%1\n").arg(shortened(output, outputLimit));
    return text;
}

QUrl AiReportCenter::buildMailtoUrl(const Report &report) const
{
    const QString subject = QStringLiteral("Velmarinth AI content report: %1")
                                .arg(report.reason.isEmpty() ? QStringLiteral("Other") : report.reason);
    const QByteArray encodedSubject = percentEncoded(subject);
    // The size is measured after percent-encoding, where one newline takes three bytes, so the
    // fitting length is found by trying. The output limit shrinks by a third each round: 1200,
    // 800, 533, 355, 236, 157, 104, 69, 46. Below 60 the loop stops whatever the size, because
    // text other than the output is not cut here.
    int limit = kMailOutputLimit;
    QByteArray url;
    for (;;) {
        url = "mailto:" + supportEmail().toUtf8() + "?subject=" + encodedSubject
              + "&body=" + percentEncoded(buildReportText(report, limit));
        if (url.size() <= kMaxMailtoBytes || limit < 60)
            break;
        limit = limit * 2 / 3;
    }
    return QUrl::fromEncoded(url, QUrl::TolerantMode);
}

void AiReportCenter::setMailHandlerProbe(std::function<bool()> probe) { m_mailHandlerProbe = std::move(probe); }

void AiReportCenter::setUrlOpener(std::function<bool(const QUrl &)> opener) { m_urlOpener = std::move(opener); }

bool AiReportCenter::desktopHasMailHandler()
{
    recording::ToolOptions options;
    // xdg-mime is a shell script that starts a dozen programs: on a busy
    // machine it takes seconds. The bound only keeps a hung one from holding
    // the report forever.
    options.finishMs = 15000;
    options.capture = recording::ToolCapture::StandardOutput;
    const recording::ToolResult result =
        recording::runTool(QStringLiteral("xdg-mime"),
                           {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/mailto")},
                           options);
    // A zero exit code with blank output still counts as no handler.
    return result.started && result.exitCode == 0 && !result.output.trimmed().isEmpty();
}

void AiReportCenter::submit(const Report &report)
{
    // Without a backend the whole e-mail route runs inside this call, so `sent` fires before
    // submit returns; listeners must be connected first.
    if (m_baseUrl.isEmpty()) {
        sendByEmail(report);
        return;
    }
    const QUrl url(m_baseUrl + QStringLiteral("/api/v1/ai/report"));
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // A transfer that stalls this long is aborted and reaches onBackendReply as an error, so the
    // report moves on to e-mail.
    request.setTransferTimeout(15000);
    const QString token = m_accessTokenProvider ? m_accessTokenProvider() : QString();
    if (!token.isEmpty()) {
        // A refused target costs the report its Authorization header, not its delivery: the post
        // still goes out.
        if (Auth::ApiClient::isSecureTarget(url))
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        else
            qCWarning(lcReport).noquote() << "Sending the report without the sign-in token:"
                                          << Auth::ApiClient::redactedForLog(url) << "is neither HTTPS nor loopback";
    }
    const QJsonObject body {{QStringLiteral("feature"), report.feature},
                            {QStringLiteral("reason"), report.reason},
                            {QStringLiteral("comment"), report.comment},
                            {QStringLiteral("output"), shortened(report.output, kOutputLimit)},
                            {QStringLiteral("usage_id"), report.usageId},
                            {QStringLiteral("app_version"), m_appVersion},
                            {QStringLiteral("platform"), m_platform},
                            {QStringLiteral("reported_at"), utcNow()}};
    QNetworkReply *reply = m_network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // The report is captured by value because the caller's object may be gone when the reply
    // finishes; `this` as context drops the connection if the centre goes first.
    connect(reply, &QNetworkReply::finished, this, [this, reply, report] { onBackendReply(reply, report); });
}

void AiReportCenter::onBackendReply(QNetworkReply *reply, const Report &report)
{
    // Deferred because this runs inside the reply's own signal; the reply stays readable below.
    reply->deleteLater();
    // Zero when no HTTP answer came, which the range check counts as a failure.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
        qCInfo(lcReport).noquote() << "backend did not take the report (status" << status << reply->errorString()
                                   << ") — handing it to email";
        sendByEmail(report);
        return;
    }
    qCInfo(lcReport) << "AI content report accepted by the backend · status" << status;
    emit sent(Route::Backend, buildReportText(report, kOutputLimit));
}

void AiReportCenter::sendByEmail(const Report &report)
{
    // Built with the larger limit rather than the draft's, so listeners get the fuller text on
    // either route.
    const QString copyText = buildReportText(report, kOutputLimit);
    const bool hasHandler = m_mailHandlerProbe ? m_mailHandlerProbe() : desktopHasMailHandler();
    bool opened = false;
    if (hasHandler) {
        const QUrl url = buildMailtoUrl(report);
        // True means that the URL was accepted for opening, not that a message was sent.
        opened = m_urlOpener ? m_urlOpener(url) : QDesktopServices::openUrl(url);
    }
    if (opened) {
        qCInfo(lcReport) << "AI content report handed to the email app";
        emit sent(Route::Email, copyText);
    } else {
        qCInfo(lcReport) << "no email app — showing the report to copy";
        emit sent(Route::Manual, copyText);
    }
}

} // namespace velmarinth::ai
