/*
 * Looks for signs of a proxy in the desktop settings and the environment, then sets Qt's
 * process-wide proxy handling to match. One sign is enough to leave the choice to the system
 * configuration. The log tells only which kinds of source were found, not their values.
 */
#include "app/shell/ProxySetup.h"

#include "platform/proxy/DesktopProxySettings.h"

#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>

Q_LOGGING_CATEGORY(lcProxy, "velmarinth.app.proxy")

namespace velmarinth {

ProxySources detectProxySources()
{
    ProxySources s;
    const platform::DesktopProxySettings desktop = platform::readDesktopProxySettings();
    s.manual = desktop.manual;
    s.autoconfig = !desktop.autoConfigUrl.trimmed().isEmpty();
    // Environment names are case-sensitive, hence both spellings. A value of blanks counts as
    // unset, and the first hit settles the matter.
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (!qEnvironmentVariable(name).trimmed().isEmpty()) {
            s.env = true;
            break;
        }
    }
    return s;
}

void configureNetworkProxy()
{
    const ProxySources s = detectProxySources();
    if (s.any()) {
        qCInfo(lcProxy, "Network: proxy configured (manual=%d autoconfig=%d machine=%d env=%d) — using system configuration.",
               int(s.manual), int(s.autoconfig), int(s.machine), int(s.env));
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        return;
    }
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    qCInfo(lcProxy, "Network: no proxy configured — skipping auto-discovery (set one in the desktop's network settings to re-enable).");
}

} // namespace velmarinth
