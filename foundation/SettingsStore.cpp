/*
 * Holds the settings as one map read from a JSON file at construction, and fills in a built-in or
 * computed value where an entry is missing or empty. Getters that read an entry go through
 * value(), which takes the mutex for a single lookup. Changes are merged into the map first, then
 * the whole map is written out under the same lock. A load that fails sets m_unreadable, which
 * blocks writing until a later reload() clears it.
 */
#include "foundation/SettingsStore.h"

#include "foundation/UserText.h"

#include "foundation/AppPaths.h"
#include "platform/fs/SaveFile.h"

#include <QFile>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QSaveFile>

Q_LOGGING_CATEGORY(lcSettings, "velmarinth.app.settings")

namespace velmarinth {

const char *const SettingsStore::kDefaultBackendUrl = "https://api.velmarinth.app";
const char *const SettingsStore::kDefaultAccountUrl = "https://velmarinth.app/account";
const char *const SettingsStore::kDefaultWebSiteUrl = "https://velmarinth.app";
// Ed25519 public key of the update feed's signing key (32 bytes, base64).
const char *const SettingsStore::kDefaultUpdatePublicKey = "/B8SnFgWoZOg1HO2ZxWz4d41d18Qi/TZeSLgCH/N+7c=";

namespace {
const char *const kAppleClientId = "app.velmarinth.signin";
const char *const kGoogleClientId = "418263905117-velmarinthdesktop.apps.googleusercontent.com";
const char *const kMicrosoftClientId = "5b0e3c7a-9d41-4f62-8a1e-2c7d9f04b8e3";
} // namespace

SettingsStore &SettingsStore::instance()
{
    static SettingsStore store;
    return store;
}

SettingsStore::SettingsStore()
    : m_path(AppPaths::settingsPath())
{
    reload();
}

SettingsStore::SettingsStore(const QString &path)
    : m_path(path)
{
    reload();
}

void SettingsStore::reload()
{
    QMutexLocker lock(&m_mutex);
    // Starting from an empty map and a clear flag means that a missing file yields the defaults
    // and the next save may create it.
    m_values.clear();
    m_unreadable = false;
    QFile file(m_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        m_unreadable = true;
        qCWarning(lcSettings) << "settings.json cannot be read, using defaults and leaving it alone:"
                              << file.errorString();
        return;
    }
    QJsonParseError err {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &err);
    if (err.error != QJsonParseError::NoError) {
        m_unreadable = true;
        qCWarning(lcSettings) << "settings.json is not valid JSON (" << err.errorString()
                              << "), using defaults and leaving it alone";
        return;
    }
    m_values = doc.object().toVariantMap();
}

QVariant SettingsStore::value(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

// An empty string counts as not set at both levels: with the variable exported as empty and no
// entry in the file, the result is the fallback. The override is never put in the map, so a save
// does not write it out.
QString SettingsStore::overridable(const char *env, const char *key, const char *fallback) const
{
    const QByteArray fromEnv = qgetenv(env);
    if (!fromEnv.isEmpty())
        return QString::fromUtf8(fromEnv);
    const QString fromFile = value(QLatin1String(key)).toString();
    if (!fromFile.isEmpty())
        return fromFile;
    return QString::fromUtf8(fallback);
}

QString SettingsStore::accountUrl() const
{
    return overridable("VELMARINTH_ACCOUNT_URL", "account_url", kDefaultAccountUrl);
}
QString SettingsStore::webSiteUrl() const
{
    return overridable("VELMARINTH_WEBSITE_URL", "website_url", kDefaultWebSiteUrl);
}
QString SettingsStore::appleClientId() const
{
    return overridable("VELMARINTH_APPLE_CLIENT_ID", "apple_client_id", kAppleClientId);
}
QString SettingsStore::backendUrl() const
{
    return overridable("VELMARINTH_BACKEND_URL", "backend_url", kDefaultBackendUrl);
}
QString SettingsStore::googleClientId() const
{
    return overridable("VELMARINTH_GOOGLE_CLIENT_ID", "google_client_id", kGoogleClientId);
}
QString SettingsStore::microsoftClientId() const
{
    return overridable("VELMARINTH_MICROSOFT_CLIENT_ID", "microsoft_client_id", kMicrosoftClientId);
}

QString SettingsStore::receiverName() const
{
    // settings.json may have been edited by hand: the name senders see is
    // one bounded line whatever the file holds.
    const QString name = oneLineText(value(QStringLiteral("receiver_name")).toString(), kMaxReceiverNameUnits);
    return name.isEmpty() ? defaultReceiverName() : name;
}

QString SettingsStore::sessionsFolder() const
{
    const QString folder = value(QStringLiteral("sessions_folder")).toString();
    return folder.isEmpty() ? AppPaths::sessionsDir() : folder;
}

bool SettingsStore::analyticsEnabled() const
{
    const QVariant v = value(QStringLiteral("analytics_enabled"));
    // An absent key gives an invalid QVariant, whose toBool() is false; without the isValid() test
    // a missing entry would read as opted out.
    return v.isValid() ? v.toBool() : true;
}

bool SettingsStore::requirePin() const
{
    const QVariant v = value(QStringLiteral("require_pin"));
    return v.isValid() ? v.toBool() : false;
}

QString SettingsStore::builtInFeedUrl()
{
    // Starts from the constant and not from backendUrl(), so an overridden backend does not move
    // the update feed. Trailing slashes go first because the appended path brings its own.
    QString base = QString::fromUtf8(kDefaultBackendUrl);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + QLatin1String("/api/v1/updates/appcast.xml?platform=linux");
}

QString SettingsStore::updateFeedUrl() const
{
    const QString url = value(QStringLiteral("update_feed_url")).toString();
    return url.isEmpty() ? builtInFeedUrl() : url;
}

QString SettingsStore::updatePublicKey() const
{
    const QString key = value(QStringLiteral("update_public_key")).toString();
    return key.isEmpty() ? QString::fromLatin1(kDefaultUpdatePublicKey) : key;
}

QString SettingsStore::defaultReceiverName()
{
    QString suffix;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (flags.testFlag(QNetworkInterface::IsLoopBack) || !flags.testFlag(QNetworkInterface::IsUp))
            continue;
        QString mac = iface.hardwareAddress();
        mac.remove(QLatin1Char(':'));
        // An interface may report no hardware address and is then passed over; the length test
        // also ensures that right(4) has four characters. For example 3c:52:82:0a:b7:1f becomes
        // 3c52820ab71f, and the name ends in B71F.
        if (mac.size() > 3) {
            suffix = mac.right(4).toUpper();
            break;
        }
    }
    if (suffix.isEmpty()) {
        // Without a usable interface the host name supplies the suffix: "studio.local" loses the
        // six characters of ".local" and gives UDIO, while "pi" is too short and gives 0001.
        QString host = QHostInfo::localHostName();
        if (host.endsWith(QLatin1String(".local")))
            host.chop(6);
        suffix = host.size() < 4 ? QStringLiteral("0001") : host.right(4).toUpper();
    }
    return QStringLiteral("Velmarinth-%1").arg(suffix);
}

bool SettingsStore::save(const QVariantMap &values)
{
    QMutexLocker lock(&m_mutex);
    // Keys absent from the argument keep their entries, including ones this class never reads, so
    // they survive the rewrite. The lock stays held through the disk write, so readers on other
    // threads wait for it.
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        m_values.insert(it.key(), it.value());
    return writeLocked();
}

bool SettingsStore::setAnalyticsEnabled(bool enabled)
{
    return save({{QStringLiteral("analytics_enabled"), enabled}});
}

// The caller must hold m_mutex. It is not taken here because the mutex is non-recursive and
// locking it again would deadlock.
bool SettingsStore::writeLocked()
{
    if (m_unreadable) {
        qCWarning(lcSettings) << "settings.json could not be read at start; not overwriting it."
                              << "Changes apply to this run only:" << m_path;
        return false;
    }
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcSettings) << "cannot write settings.json:" << file.errorString();
        return false;
    }
    const QByteArray json = QJsonDocument(QJsonObject::fromVariantMap(m_values)).toJson(QJsonDocument::Indented);
    // The commit runs only after every byte was accepted. QSaveFile writes to a temporary file, so
    // returning before the commit drops it and leaves the previous settings.json as it was.
    if (file.write(json) != json.size() || !velmarinth::platform::commitSaveFile(file)) {
        qCWarning(lcSettings) << "cannot write settings.json:" << file.errorString();
        return false;
    }
    return true;
}

} // namespace velmarinth
