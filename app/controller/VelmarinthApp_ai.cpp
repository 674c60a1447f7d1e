// AI: the AI service and the report centre the controller sets up, the
// live AI actions (an action or a typed question about the mirrored
// picture), what happens with each answer (the token balance, the one
// record of each output for content reports, the screenshot after a live
// analysis) and the "Report AI content" dialog.
//
// Each live action or question gets its own card on top of the sidebar's
// feed (revealed in Focus Mode); the answer streams into it, and a refusal,
// a missing picture or an error ends it with that notice. Any widget that is
// missing is skipped.

#include "app/controller/VelmarinthApp.h"
#include "app/controller/SessionReview.h"

#include "ai/AIService.h"
#include "ai/AiReportCenter.h"
#include "app/controller/ControllerLog_p.h"
#include "auth/ApiClient.h"
#include "auth/AuthManager.h"
#include "foundation/SettingsStore.h"
#include "foundation/ThemePalette.h"
#include "gui/AiReportDialog.h"
#include "media/FrameCapture.h"
#include "media/VideoWidget.h"

#include <QColor>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QPointer>

#include <algorithm>
#include <memory>

namespace velmarinth {

namespace {
const QString kSessionSummary = QStringLiteral("session_summary");
const char *const kSessionSummaryRefusal =
    "A session summary is made from a recorded session: open the session and summarise it there.";

bool isAnalyseAction(const QString &action)
{
    return action == QLatin1String("summarise") || action == QLatin1String("explain")
           || action == QLatin1String("extract") || action == kSessionSummary;
}
} // namespace

void VelmarinthApp::createAiServices()
{
    const QString backend = SettingsStore::instance().backendUrl();
    m_aiService = std::make_unique<ai::AIService>();
    m_aiService->setBackendUrl(backend);
    m_aiService->setApiClient(m_apiClient.get());
    // The one connection that keeps the service on the account layer's
    // latest access token.
    connect(m_apiClient.get(), &Auth::ApiClient::tokensChanged, m_aiService.get(), &ai::AIService::setAccessToken);
    m_aiService->setAccessToken(m_apiClient->accessToken());
    // A refresh (a restored sign-in starts with one) changes the access
    // token without tokensChanged; the service takes the new one too, or a
    // restored account could never use AI. Emitted on whichever thread ran
    // the refresh: delivered to the service's thread.
    ai::AIService *service = m_aiService.get();
    Auth::ApiClient *api = m_apiClient.get();
    connect(api, &Auth::ApiClient::tokensRefreshed, service, [service, api] { service->setAccessToken(api->accessToken()); });

    ai::AiReportCenter *reports = ai::AiReportCenter::instance();
    std::weak_ptr<Auth::ApiClient> client = m_apiClient;
    reports->configure(backend, [client] {
        const std::shared_ptr<Auth::ApiClient> api = client.lock();
        return api ? api->accessToken() : QString();
    });
    reports->setClientInfo(QCoreApplication::applicationVersion(), QStringLiteral("linux"));

}

void VelmarinthApp::wireAiService()
{
    ai::AIService *service = m_aiService.get();
    if (!service)
        return;
    ai::AiReportCenter *reports = ai::AiReportCenter::instance();
    auto report = [reports](const QString &title, const QString &text, const QString &usageId = {}) {
        reports->recordOutput(title, text, usageId);
    };
    auto jsonText = [](const QJsonObject &object) {
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
    };

    // The live AI card grows as the answer streams and gets the full text
    // at the end.
    connect(service, &ai::AIService::tokenReceived, service, [this](const QString &text) {
        if (m_liveAiCardOpen && m_views.sidebar)
            m_views.sidebar->appendAiChunk(text);
    });
    connect(service, &ai::AIService::analysisComplete, this, &VelmarinthApp::onAIAnalysisComplete);
    connect(service, &ai::AIService::analysisComplete, service, [this](const QString &fullText, const QString &) {
        if (!m_liveAiCardOpen)
            return;
        m_liveAiCardOpen = false;
        if (m_views.sidebar)
            m_views.sidebar->finishAiCard(fullText);
    });
    connect(service, &ai::AIService::tokensChanged, this, &VelmarinthApp::onAITokensChanged);
    // Each output is remembered once, here, for content reports.
    connect(service, &ai::AIService::analysisComplete, service, [report](const QString &text, const QString &action) {
        report(action == kSessionSummary             ? QStringLiteral("Session summary")
               : action == QLatin1String("ask") ? QStringLiteral("AI answer")
                                                     : QStringLiteral("AI analysis"),
               text);
    });
    connect(service, &ai::AIService::snapshotDescriptionReady, service,
            [report](const QString &, const QString &text) { report(QStringLiteral("Snapshot write-up"), text); });
    connect(service, &ai::AIService::contentReady, service,
            [report](const QString &markdown, const QString &) { report(QStringLiteral("Created content"), markdown); });
    connect(service, &ai::AIService::smartExtractReady, service,
            [report](const QString &result, const QString &) { report(QStringLiteral("Smart extract"), result); });
    // Smart Extract's answer goes to the clipboard.
    connect(service, &ai::AIService::smartExtractReady, this, &VelmarinthApp::onSmartExtractReady);
    connect(service, &ai::AIService::polishScriptReady, service,
            [report, jsonText](const QJsonObject &script) { report(QStringLiteral("Polish plan"), jsonText(script)); });
    connect(service, &ai::AIService::highlightReady, service,
            [report, jsonText](const QJsonObject &response) { report(QStringLiteral("Highlights"), jsonText(response)); });
    connect(service, &ai::AIService::highlightSkimReady, service,
            [report, jsonText](const QJsonObject &response) { report(QStringLiteral("Highlights"), jsonText(response)); });
    connect(service, &ai::AIService::editCommandReady, service, [report, service](const QString &json) {
        report(QStringLiteral("AI Director edit"), json, service->lastEditUsageId());
    });
    // A snapshot's write-up streams into the detail panel and ends as the
    // snapshot's note (SessionReview_writeups.cpp).
    connect(service, &ai::AIService::snapshotDescriptionChunk, m_review.get(), &SessionReview::onSnapshotDescriptionChunk);
    connect(service, &ai::AIService::snapshotDescriptionReady, m_review.get(), &SessionReview::onSnapshotDescriptionReady);
    connect(service, &ai::AIService::error, this, &VelmarinthApp::onAIError);
}

int VelmarinthApp::aiCardHue()
{
    // The theme accent's hue: every live AI card is drawn in it.
    return QColor(QLatin1String(ThemePalette().accent)).hslHue();
}

bool VelmarinthApp::prepareAiAction(const QString &action)
{
    qCInfo(lcApp).noquote() << "AI action:" << action;
    // In Focus Mode the sidebar comes out for the answer.
    if (m_mainWindow)
        m_mainWindow->setTransientSidebar(true);
    track(QStringLiteral("ai_action_used"), {{QStringLiteral("action"), action}});
    if (!m_aiService || !m_aiService->isReady()) {
        qCWarning(lcApp).noquote() << "AI service not available:"
                                   << (m_aiService ? m_aiService->notReadyReason() : QStringLiteral("null"));
        return false;
    }
    return true;
}

void VelmarinthApp::openLiveAiCard(const QString &kind, const QString &title, const QString &icon)
{
    if (!m_views.sidebar)
        return;
    m_views.sidebar->addAiFeedCard(kind, title, icon, aiCardHue());
    m_liveAiCardOpen = true;
}

void VelmarinthApp::finishLiveAiCard(const QString &text)
{
    m_lastAiNotice = text;
    if (!m_liveAiCardOpen)
        return;
    m_liveAiCardOpen = false;
    // Finished, not only appended: a card left open would show its typing
    // indicator for an answer that never comes.
    if (m_views.sidebar)
        m_views.sidebar->finishAiCard(text);
}

void VelmarinthApp::handleAIAction(const QString &action, const QImage &region, const QPoint &position)
{
    Q_UNUSED(position);
    if (!prepareAiAction(action))
        return;
    openLiveAiCard(action, action, QString());
    if (action == kSessionSummary) {
        // A summary is made from a recorded session's snapshots; the live
        // picture has none to give, and the service knows no such action.
        qCWarning(lcApp).noquote() << "AI action refused:" << kSessionSummaryRefusal;
        finishLiveAiCard(QString::fromLatin1(kSessionSummaryRefusal));
        return;
    }
    QImage image = region;
    if (image.isNull() && m_frameCapture)
        image = m_frameCapture->currentFrame();
    if (image.isNull()) {
        qCWarning(lcApp) << "No video frame available for AI action";
        finishLiveAiCard(QStringLiteral("No video frame available -- start mirroring first."));
        return;
    }
    if (isAnalyseAction(action))
        m_aiService->analyse(action, image);
    else
        m_aiService->ask(QString(), image);
}

void VelmarinthApp::onAskSubmitted(const QString &question)
{
    qCInfo(lcApp).noquote() << "Ask AI:" << question;
    if (m_mainWindow)
        m_mainWindow->setTransientSidebar(true);
    const QImage image = m_liveView ? m_liveView->currentFrame() : QImage();
    if (image.isNull()) {
        qCWarning(lcApp) << "No frame available for Ask AI";
        openLiveAiCard(QStringLiteral("ask"), question, QStringLiteral("\u2753"));
        finishLiveAiCard(QStringLiteral("No screen content available. Connect a device first to use Ask AI."));
        return;
    }
    if (!prepareAiAction(QStringLiteral("ask")))
        return;
    openLiveAiCard(QStringLiteral("ask"), QStringLiteral("ask"), QString());
    m_aiService->ask(question, image);
}

void VelmarinthApp::onAIAnalysisComplete(const QString &fullText, const QString &action)
{
    qCInfo(lcApp).noquote() << "AI analysis complete:" << action << "(" << fullText.size() << "chars)";
    // The picture the answer was about is kept beside it, as a manual
    // screenshot; a summary is made from a recorded session, not the live one.
    if (action != kSessionSummary)
        takeScreenshot();
}

VelmarinthApp::TokenBalance VelmarinthApp::balanceAfter(TokenBalance b, int remaining)
{
    const int spent = std::max(0, b.monthlyRemaining + b.bonusTokens - remaining);
    if (spent > 0) {
        const int monthlyTaken = std::min(spent, b.monthlyRemaining);
        const int bonusTaken = std::min(spent - monthlyTaken, b.bonusTokens);
        b.monthlyRemaining -= monthlyTaken;
        b.bonusTokens -= bonusTaken;
    }
    b.totalTokens = b.monthlyRemaining + b.bonusTokens;
    return b;
}

void VelmarinthApp::onAITokensChanged(int remaining)
{
    m_tokenBalance = balanceAfter(m_tokenBalance, remaining);
    emit tokenBalanceChanged(m_tokenBalance.monthlyRemaining, m_tokenBalance.bonusTokens, m_tokenBalance.monthlyLimit);
    syncGuideAiPanel();
}

void VelmarinthApp::onAIError(const QString &message)
{
    qCWarning(lcApp).noquote() << "AI error surfaced to UI:" << message;
    const QString shown = message.isEmpty() ? QStringLiteral("Something went wrong. Please try again.") : message;
    finishLiveAiCard(shown);
    // Every write-up still on its way has failed with it.
    m_review->failPendingWriteUps(shown);
}

void VelmarinthApp::openAiReport(const QString &feature)
{
    qCInfo(lcApp).noquote() << "Report AI content opened · feature=" + feature;
    AiReportDialog::present(m_mainWindow.get(), feature);
}

} // namespace velmarinth
