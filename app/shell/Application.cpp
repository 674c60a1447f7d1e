#include "app/shell/Application.h"

#include <QCoreApplication>
#include <QLoggingCategory>

namespace velmarinth {

void applyApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QLatin1String(kAppName));
    QCoreApplication::setOrganizationDomain(QLatin1String(kOrgDomain));
    QCoreApplication::setApplicationName(QLatin1String(kAppName));
    QCoreApplication::setApplicationVersion(QLatin1String(kAppVersion));
}

void applyLogFilter(bool verbose)
{
    QLoggingCategory::setFilterRules(verbose ? QStringLiteral("*.debug=true") : QStringLiteral("*.debug=false"));
    if (qEnvironmentVariableIsSet("VELMARINTH_DEBUG") && qgetenv("VELMARINTH_DEBUG") == "1")
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
}

} // namespace velmarinth
