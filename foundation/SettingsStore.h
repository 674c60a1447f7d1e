#pragma once
// settings.json in the data directory. Getters read the environment override
// (service endpoints and OAuth client ids only), then the file, then the
// built-in default. Thread-safe: readers on any thread, writes from the GUI
// thread; the map is guarded by one mutex.

#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QVariantMap>

namespace velmarinth {

// What the settings dialog hands to the controller.
struct AppSettings {
    QString receiverName;
    bool requirePin = false;
    QString sessionsFolder;
    bool analyticsEnabled = true;
};

class SettingsStore {
public:
    static SettingsStore &instance();

    QString accountUrl() const;
    QString appleClientId() const;
    QString backendUrl() const;
    QString googleClientId() const;
    QString microsoftClientId() const;
    QString receiverName() const;
    QString sessionsFolder() const;
    bool analyticsEnabled() const;
    bool requirePin() const;
    // The web site the help pages live on: VELMARINTH_WEBSITE_URL, else
    // "website_url" in settings.json, else the built-in address.
    QString webSiteUrl() const;

    // The appcast location and the key its signature must verify against.
    QString updateFeedUrl() const;
    QString updatePublicKey() const;

    static QString defaultReceiverName();

    // Merges the values and rewrites the whole file atomically. Returns false
    // (and logs why) when the file could not be written; the values stay in
    // effect for this run.
    bool save(const QVariantMap &values);
    bool setAnalyticsEnabled(bool enabled);

    QVariant value(const QString &key) const;

    // Built-in values; the update feed derives from the built-in backend.
    static const char *const kDefaultBackendUrl;
    static const char *const kDefaultAccountUrl;
    static const char *const kDefaultWebSiteUrl;
    static const char *const kDefaultUpdatePublicKey;
    static QString builtInFeedUrl();

    // Tests: a store over another file, not the process-wide one.
    explicit SettingsStore(const QString &path);
    void reload();

private:
    SettingsStore();
    QString overridable(const char *env, const char *key, const char *fallback) const;
    bool writeLocked();

    QString m_path;
    mutable QMutex m_mutex;
    QVariantMap m_values;
    bool m_unreadable = false; // exists but could not be parsed: never overwritten
};

} // namespace velmarinth

Q_DECLARE_METATYPE(velmarinth::AppSettings)
