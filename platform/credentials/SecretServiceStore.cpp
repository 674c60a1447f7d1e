// The Secret Service through libsecret. Locked items are found by a search
// that does not unlock (so a locked keyring answers "unavailable" at once
// instead of "missing"); secrets are loaded only from unlocked items.

#include "platform/credentials/CredentialStore.h"

#include <QLoggingCategory>
#include <QMutex>

// GLib's headers use "signals" as an identifier.
#undef signals
#include <libsecret/secret.h>

Q_LOGGING_CATEGORY(lcSecrets, "velmarinth.platform.secrets")

namespace velmarinth::platform {
namespace {

// Doubles as a marker: withService compares the error text with it to tell a locked keyring, which
// a new connection would not help, from a broken connection.
const QString kLocked = QStringLiteral("the keyring is locked");

// Hands over the message and clears the caller's pointer. GLib expects a null GError pointer on
// entry, so this is what lets remove() pass the same variable to the next deletion after one has
// failed.
QString takeError(GError *&error)
{
    QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
    g_clear_error(&error);
    return text;
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(const QString &schemaName)
        : m_schemaName(schemaName.toUtf8())
    {
        // The schema borrows the bytes of m_schemaName, so that member must keep its buffer
        // unchanged for as long as the store lives.
        m_schema.name = m_schemaName.constData();
        m_schema.flags = SECRET_SCHEMA_NONE;
        m_schema.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // A null attribute name ends the list for libsecret.
        m_schema.attributes[1] = {nullptr, SecretSchemaAttributeType(0)};
    }

    CredentialResult read(const QString &key) override
    {
        // Held over the whole exchange, the second attempt included, so a slow or blocked keyring
        // also holds up other threads using this store.
        QMutexLocker lock(&m_mutex);
        return withService([&](SecretService *service) {
            CredentialResult result;
            GError *error = nullptr;
            // There is no SECRET_SEARCH_UNLOCK among the flags, so locked matches come back marked
            // as locked and no unlock prompt is raised. SECRET_SEARCH_ALL asks for every match
            // instead of one.
            GList *items = search(service, key, SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS, &error);
            if (error) {
                result.error = takeError(error);
                return result;
            }
            // An error-free search that found no items leaves the loop below untouched and ends as
            // Missing.
            result.status = CredentialStatus::Missing;
            for (GList *l = items; l; l = l->next) {
                auto *item = static_cast<SecretItem *>(l->data);
                // Checked before the secret is asked for: a locked match has none loaded, and
                // skipping it would report a stored secret as Missing.
                if (secret_item_get_locked(item)) {
                    result.status = CredentialStatus::Unavailable;
                    result.error = kLocked;
                    break;
                }
                if (SecretValue *value = secret_item_get_secret(item)) {
                    gsize length = 0;
                    const gchar *bytes = secret_value_get(value, &length);
                    // Copies by length, so secrets with zero bytes survive, and the copy has to be
                    // made before the value is released.
                    result.secret = QByteArray(bytes, qsizetype(length));
                    result.status = CredentialStatus::Ok;
                    secret_value_unref(value);
                    break;
                }
            }
            // Frees the list and the reference held on each item; both breaks above lead here too.
            g_list_free_full(items, g_object_unref);
            return result;
        });
    }

    CredentialResult write(const QString &key, const QByteArray &secret) override
    {
        QMutexLocker lock(&m_mutex);
        return withService([&](SecretService *service) {
            CredentialResult result;
            GHashTable *attributes = secret_attributes_build(&m_schema, "key", key.toUtf8().constData(), nullptr);
            SecretValue *value = secret_value_new(secret.constData(), gssize(secret.size()), "text/plain");
            // The name a keyring manager displays: schema "org.example.App" and key "token" give
            // "org.example.App/token". Look-ups go by the attribute, not by this label.
            const QByteArray label = QString(QString::fromUtf8(m_schemaName) + QLatin1Char('/') + key).toUtf8();
            GError *error = nullptr;
            // libsecret updates an item that already has the same attributes, so writing a key
            // again replaces its secret.
            const gboolean ok = secret_service_store_sync(service, &m_schema, attributes, SECRET_COLLECTION_DEFAULT,
                                                          label.constData(), value, nullptr, &error);
            secret_value_unref(value);
            g_hash_table_unref(attributes);
            if (ok) {
                result.status = CredentialStatus::Ok;
            } else {
                // The status is left at its default, Unavailable, which makes withService try once
                // more.
                result.error = takeError(error);
            }
            return result;
        });
    }

    CredentialResult remove(const QString &key) override
    {
        QMutexLocker lock(&m_mutex);
        return withService([&](SecretService *service) {
            CredentialResult result;
            GError *error = nullptr;
            GList *items = search(service, key, SECRET_SEARCH_ALL, &error);
            if (error) {
                result.error = takeError(error);
                return result;
            }
            // Starts from success when there is something to delete; the loop can only lower it to
            // Unavailable.
            result.status = items ? CredentialStatus::Ok : CredentialStatus::Missing;
            for (GList *l = items; l; l = l->next) {
                auto *item = static_cast<SecretItem *>(l->data);
                // A locked item is not deleted behind the user's back, and
                // not reported as gone either.
                if (secret_item_get_locked(item)) {
                    result.status = CredentialStatus::Unavailable;
                    result.error = kLocked;
                    // The remaining matches are still deleted. With three matches of which one is
                    // locked, two are deleted and the answer is Unavailable.
                    continue;
                }
                if (!secret_item_delete_sync(item, nullptr, &error)) {
                    result.status = CredentialStatus::Unavailable;
                    result.error = takeError(error);
                }
            }
            g_list_free_full(items, g_object_unref);
            return result;
        });
    }

private:
    GList *search(SecretService *service, const QString &key, int flags, GError **error)
    {
        GHashTable *attributes = secret_attributes_build(&m_schema, "key", key.toUtf8().constData(), nullptr);
        GList *items = secret_service_search_sync(service, &m_schema, attributes, SecretSearchFlags(flags), nullptr, error);
        g_hash_table_unref(attributes);
        return items;
    }

    // Runs `op` on the process's Secret Service connection. A connection
    // that failed (the service went away or was replaced) is dropped and
    // made once more, so a keyring that starts later is found.
    template <typename Op>
    CredentialResult withService(Op op)
    {
        // The operation may run twice, so it has to build its result afresh on each call, as the
        // lambdas above do.
        for (int attempt = 0; attempt < 2; ++attempt) {
            GError *error = nullptr;
            // Returns a new reference to a connection shared by the process, hence the unref after
            // the operation. The session is what secrets are transferred through.
            SecretService *service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
            CredentialResult result;
            if (!service) {
                result.error = takeError(error);
            } else {
                result = op(service);
                g_object_unref(service);
            }
            // Ok, Missing and a locked keyring are answers from a working service and are returned
            // at once; other failures go on to reconnect.
            if (result.status != CredentialStatus::Unavailable || result.error == kLocked)
                return result;
            // Makes libsecret forget its shared connection, so the next secret_service_get_sync
            // connects anew. After the second failure this serves the next call to the store.
            secret_service_disconnect();
            if (attempt == 1) {
                qCDebug(lcSecrets).noquote() << "Secret Service unavailable:" << result.error;
                return result;
            }
        }
        // The second pass always returns inside the loop; this line only completes the function
        // for the compiler.
        return {};
    }

    QByteArray m_schemaName;
    SecretSchema m_schema {};
    QMutex m_mutex;
};

} // namespace

std::unique_ptr<CredentialStore> makeSecretServiceStore(const QString &schemaName)
{
    return std::make_unique<SecretServiceStore>(schemaName);
}

} // namespace velmarinth::platform
