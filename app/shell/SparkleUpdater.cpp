/*
 * Fetches the update feed, checks its Ed25519 signature, picks the highest version listed and
 * reports the result by signals; it downloads and installs nothing itself. The constructor decides
 * whether checks are possible at all, by accepting or rejecting the public key. A check then runs
 * from start() to onFinished(), with the pending reply marking it as under way, and the feed is
 * parsed only after its signature has verified. Apart from this, a process-wide recording flag
 * decides whether a shutdown for an update may go ahead.
 */
#include "app/shell/SparkleUpdater.h"

#include "foundation/SettingsStore.h"
#include "app/shell/UrlScheme.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>

#include <openssl/evp.h>

Q_LOGGING_CATEGORY(lcUpdate, "velmarinth.update")

namespace velmarinth {
namespace {

// One flag for the whole process, not one per updater; being atomic, it can be set and read from
// different threads without a lock.
std::atomic<bool> g_recordingInFlight {false};
// 4 MiB, or 4194304 bytes. Both the download watch and the check on the finished reply refuse only
// what is above it, so a feed of exactly this size passes.
constexpr qsizetype kMaxFeedBytes = 4 * 1024 * 1024;
const QByteArray kSigMarker = "<!-- sparkle-signatures:";

// Checks a raw 64-byte signature against a raw 32-byte key. No digest is named because Ed25519
// does its own hashing and takes the message in one call. OpenSSL's free functions accept null, so
// a failed context allocation needs no path of its own.
bool ed25519Verify(const QByteArray &pub, const QByteArray &msg, const QByteArray &sig)
{
    if (pub.size() != 32 || sig.size() != 64)
        return false;
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char *>(pub.constData()), 32);
    if (!key)
        return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1
        && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(sig.constData()), size_t(sig.size()),
                            reinterpret_cast<const unsigned char *>(msg.constData()), size_t(msg.size())) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

bool keyAccepted(const QByteArray &raw)
{
    if (raw.size() != 32)
        return false;
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char *>(raw.constData()), 32);
    EVP_PKEY_free(key);
    return key != nullptr;
}

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress addr(host);
    return !addr.isNull() && addr.isLoopback();
}

} // namespace

namespace appcast {

// The signature stands in an XML comment at the end of the feed and covers the bytes before that
// comment. With the marker at byte 1200, the block must say "length: 1200" and the signature must
// match the first 1200 bytes. The reason is written only on failure, which onFinished() relies on.
bool verifySignedFeed(const QByteArray &feed, const QByteArray &publicKey32, QString *reason)
{
    auto failWith = [reason](const QString &r) {
        if (reason)
            *reason = r;
        return false;
    };
    // The last marker counts, so the same text earlier in the feed is merely part of the signed
    // content.
    const qsizetype at = feed.lastIndexOf(kSigMarker);
    if (at < 0)
        return failWith(QStringLiteral("the feed is not signed"));
    const qsizetype close = feed.indexOf("-->", at);
    // Only white space may follow the block. Content there would lie outside the signature and
    // still reach the parser, which is given the whole feed.
    if (close < 0 || !feed.mid(close + 3).trimmed().isEmpty())
        return failWith(QStringLiteral("the feed's signature block is malformed"));
    QByteArray sigB64;
    // Stands for a missing or unreadable length, which the test after the loop rejects. If a field
    // is repeated, its last line wins.
    qint64 length = -1;
    for (const QByteArray &raw : feed.mid(at + kSigMarker.size(), close - at - kSigMarker.size()).split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("edSignature:"))
            sigB64 = line.mid(12).trimmed();
        else if (line.startsWith("length:")) {
            bool ok = false;
            length = line.mid(7).trimmed().toLongLong(&ok);
            if (!ok)
                length = -1;
        }
    }
    if (sigB64.isEmpty() || length < 0)
        return failWith(QStringLiteral("the feed's signature block is incomplete"));
    // The signature must cover everything the parser will read.
    if (length != at)
        return failWith(QStringLiteral("the signed length does not match the feed"));
    // Strict decoding: a stray character makes the signature invalid, where the default would skip
    // it.
    const auto decoded = QByteArray::fromBase64Encoding(sigB64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return failWith(QStringLiteral("the feed's signature is not valid base64"));
    if (!ed25519Verify(publicKey32, feed.left(at), *decoded))
        return failWith(QStringLiteral("the feed's signature does not verify"));
    return true;
}

// Walks the feed once and collects the items meant for this platform that carry a version, in
// document order. The reason is left alone unless the XML is broken.
QList<AppcastItem> parseItems(const QByteArray &feed, QString *reason)
{
    static const QString sparkleNs = QStringLiteral("http://www.andymatuschak.org/xml-namespaces/sparkle");
    QList<AppcastItem> items;
    QXmlStreamReader xml(feed);
    AppcastItem current;
    bool inItem = false;
    bool platformOk = true;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const auto name = xml.name();
            const bool sparkle = xml.namespaceUri() == sparkleNs;
            if (name == QLatin1String("item")) {
                inItem = true;
                platformOk = true;
                // Starts from an empty item, so no field of the previous one carries over where
                // this one lacks it.
                current = {};
            } else if (!inItem) {
                continue;
            } else if (name == QLatin1String("title") && !sparkle) {
                current.title = xml.readElementText().trimmed();
            } else if (name == QLatin1String("version") && sparkle) {
                current.version = xml.readElementText().trimmed();
            } else if (name == QLatin1String("shortVersionString") && sparkle) {
                current.shortVersion = xml.readElementText().trimmed();
            } else if ((name == QLatin1String("releaseNotesLink") && sparkle) || (name == QLatin1String("link") && !sparkle)) {
                // The first of the two link kinds to give a non-empty text is kept. When one is
                // already held, the element is not read here and the main loop simply passes over
                // its contents.
                if (current.infoUrl.isEmpty())
                    current.infoUrl = xml.readElementText().trimmed();
            } else if (name == QLatin1String("enclosure")) {
                const auto attrs = xml.attributes();
                // The enclosure's attributes only fill gaps. A version element wins in either
                // order: found earlier it blocks this, found later it overwrites it.
                if (current.version.isEmpty())
                    current.version = attrs.value(sparkleNs, QLatin1String("version")).toString();
                if (current.shortVersion.isEmpty())
                    current.shortVersion = attrs.value(sparkleNs, QLatin1String("shortVersionString")).toString();
                // An enclosure that names no system fits. One that names another system drops the
                // whole item, even if a second enclosure would fit.
                const QString os = attrs.value(sparkleNs, QLatin1String("os")).toString();
                if (!os.isEmpty() && os.compare(QLatin1String("linux"), Qt::CaseInsensitive) != 0)
                    platformOk = false;
            }
        } else if (xml.isEndElement() && xml.name() == QLatin1String("item")) {
            inItem = false;
            // An item without a version could not be ranked against the others, so it is left out.
            if (platformOk && !current.version.isEmpty())
                items.append(current);
        }
    }
    if (xml.hasError() && reason)
        *reason = QStringLiteral("the feed is not valid XML: %1").arg(xml.errorString());
    // An error anywhere voids the items read before it as well, so a broken feed never yields a
    // partial list.
    return xml.hasError() ? QList<AppcastItem>() : items;
}

// Compares part by part and returns -1, 0 or 1. Numbers compare as numbers, so 1.0.35 is above
// 1.0.4, since 35 is greater than 4; if either part is not a number, both are compared as text.
int compareVersions(const QString &a, const QString &b)
{
    static const QRegularExpression sep(QStringLiteral("[.\\-+ ]"));
    const QStringList pa = a.split(sep, Qt::SkipEmptyParts);
    const QStringList pb = b.split(sep, Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < qMax(pa.size(), pb.size()); ++i) {
        // A missing part counts as 0, which makes "1.0" equal to "1.0.0".
        const QString x = i < pa.size() ? pa.at(i) : QStringLiteral("0");
        const QString y = i < pb.size() ? pb.at(i) : QStringLiteral("0");
        bool okx = false, oky = false;
        const qlonglong nx = x.toLongLong(&okx), ny = y.toLongLong(&oky);
        if (okx && oky) {
            if (nx != ny)
                return nx < ny ? -1 : 1;
        } else if (const int c = x.compare(y); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    return 0;
}

} // namespace appcast

SparkleUpdater::SparkleUpdater(QObject *parent)
    : SparkleUpdater(SettingsStore::instance().updateFeedUrl(), SettingsStore::instance().updatePublicKey(), parent)
{
}

SparkleUpdater::SparkleUpdater(const QString &feedUrl, const QString &publicKeyBase64, QObject *parent)
    : QObject(parent)
{
    m_feedUrl = feedUrl.toUtf8();
    const auto key = QByteArray::fromBase64Encoding(publicKeyBase64.trimmed().toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    // Returning here leaves m_started false and no network manager created. Both check methods
    // test that flag before start(), which uses the manager without testing it.
    if (!key || !keyAccepted(*key)) {
        qCCritical(lcUpdate) << "WinSparkle REJECTED the EdDSA public key — auto-update disabled. Updates will not be offered.";
        return;
    }
    m_publicKey = *key;
    m_nam = new QNetworkAccessManager(this);
    m_started = true;
    qCInfo(lcUpdate).noquote() << QStringLiteral("WinSparkle initialised · version=%1 · feed=%2")
                                      .arg(currentVersion(), urlscheme::redactedForLog(QUrl(feedUrl)));
}

SparkleUpdater::~SparkleUpdater()
{
    // A check cut off by the quit is nobody's news: no answer is sent.
    if (m_pending) {
        // Disconnect first: abort() emits finished() at once, and that would run onFinished() on
        // an object already being destroyed.
        m_pending->disconnect(this);
        m_pending->abort();
    }
}

std::string SparkleUpdater::feedUrl() const
{
    return m_started ? m_feedUrl.toStdString() : std::string();
}

QString SparkleUpdater::currentVersion()
{
    const QString v = QCoreApplication::applicationVersion();
    // Used when the application version has not been set. It equals kAppVersion in Application.h,
    // and the two have to change together, or an updater without the set version compares feeds
    // against the wrong number.
    return v.isEmpty() ? QStringLiteral("1.0.35") : v;
}

void SparkleUpdater::checkInBackground()
{
    if (!m_started) {
        qCInfo(lcUpdate) << "Background check skipped — updater not started";
        emit checkFinished(Outcome::Skipped);
        return;
    }
    start(false);
}

void SparkleUpdater::checkForUpdates()
{
    if (!m_started) {
        qCInfo(lcUpdate) << "Interactive check skipped — updater not started";
        emit checkFinished(Outcome::Skipped);
        return;
    }
    start(true);
}

// Begins a check or joins the one under way. The flag tells the receivers of the signals whether
// the user asked for it.
void SparkleUpdater::start(bool userInitiated)
{
    const QUrl url(QString::fromUtf8(m_feedUrl));
    // Plain http is accepted only for a feed on this machine. QUrl stores the scheme in lower
    // case, so an exact comparison is enough.
    const bool secure = url.scheme() == QLatin1String("https")
        || (url.scheme() == QLatin1String("http") && isLoopbackHost(url.host()));
    if (!url.isValid() || !secure) {
        fail(QStringLiteral("the update feed must be an https:// URL"), userInitiated);
        return;
    }
    if (m_pending) {
        // One check at a time. A check the user asks for while a silent one
        // runs takes that one over, so its answer is shown, not dropped.
        m_pendingUserInitiated = m_pendingUserInitiated || userInitiated;
        return;
    }
    m_pendingUserInitiated = userInitiated;
    QNetworkRequest request(url);
    // Follows redirects but refuses a step from https down to http, which would undo the scheme
    // test above.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(30000);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Velmarinth/%1 (linux)").arg(currentVersion()));
    m_pending = m_nam->get(request);
    // Stops an oversized feed while it is still arriving, instead of holding all of it until the
    // end.
    connect(m_pending, &QNetworkReply::downloadProgress, m_pending, [reply = m_pending](qint64 received, qint64) {
        if (received > kMaxFeedBytes)
            reply->abort();
    });
    // The user flag is read when the reply finishes, not captured now, because a check by the user
    // may have joined in the meantime.
    connect(m_pending, &QNetworkReply::finished, this, [this, reply = m_pending]() {
        onFinished(reply, m_pendingUserInitiated);
    });
}

// Common end of every failed check: the reason goes out first, then the outcome, so a listener to
// checkFinished alone still learns that the check is over.
void SparkleUpdater::fail(const QString &reason, bool userInitiated)
{
    qCWarning(lcUpdate) << "WinSparkle reported an error during the update check (see its own UI for detail)";
    qCWarning(lcUpdate).noquote() << "update check failed:" << reason;
    emit checkFailed(reason, userInitiated);
    emit checkFinished(Outcome::Failed);
}

void SparkleUpdater::onFinished(QNetworkReply *reply, bool userInitiated)
{
    // Cleared before any signal goes out, so a slot that asks for a new check starts one instead
    // of joining this finished reply.
    m_pending = nullptr;
    // The reply is still emitting finished(), so it must not be deleted directly here.
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt's error text is used only if no HTTP status arrived, as when the host cannot be reached.
    // With a status the number decides, so a missing page is reported as HTTP 404.
    if (reply->error() != QNetworkReply::NoError && status == 0) {
        fail(reply->errorString(), userInitiated);
        return;
    }
    if (status != 200) {
        fail(QStringLiteral("the update feed answered HTTP %1").arg(status), userInitiated);
        return;
    }
    const QByteArray feed = reply->readAll();
    if (feed.size() > kMaxFeedBytes) {
        fail(QStringLiteral("the update feed is too large"), userInitiated);
        return;
    }
    QString reason;
    if (!appcast::verifySignedFeed(feed, m_publicKey, &reason)) {
        fail(reason, userInitiated);
        return;
    }
    const QList<AppcastItem> items = appcast::parseItems(feed, &reason);
    // The signature check passed and left the reason empty, so text here can only come from the
    // XML reader. An empty list without a reason is a valid feed that offers nothing.
    if (!reason.isEmpty()) {
        fail(reason, userInitiated);
        return;
    }
    // Points into items, which therefore must stay unchanged until the signals below have been
    // sent.
    const AppcastItem *best = nullptr;
    for (const AppcastItem &item : items) {
        // Feed order does not matter, and of two equal versions the first one listed stays.
        if (!best || appcast::compareVersions(item.version, best->version) > 0)
            best = &item;
    }
    // With no usable item, or with a best version equal to or older than the running one, the
    // check ends as up to date.
    if (best && appcast::compareVersions(best->version, currentVersion()) > 0) {
        qCInfo(lcUpdate) << "WinSparkle: update available";
        emit updateAvailable(*best, userInitiated);
        emit checkFinished(Outcome::UpdateAvailable);
    } else {
        qCInfo(lcUpdate) << "WinSparkle: already up to date";
        emit upToDate(userInitiated);
        emit checkFinished(Outcome::UpToDate);
    }
}

void SparkleUpdater::setRecordingInFlight(bool inFlight)
{
    g_recordingInFlight.store(inFlight);
}

bool SparkleUpdater::recordingInFlight()
{
    return g_recordingInFlight.load();
}

bool SparkleUpdater::canShutdown()
{
    if (g_recordingInFlight.load()) {
        qCInfo(lcUpdate) << "WinSparkle asked to close the app — REFUSED, a recording is in flight. The update installs on the next quit instead.";
        return false;
    }
    return true;
}

void SparkleUpdater::requestShutdown()
{
    // Tested again although canShutdown() gives the same answer: a recording may have begun since
    // that was asked, and this method can be called without it.
    if (g_recordingInFlight.load()) {
        qCWarning(lcUpdate) << "WinSparkle requested shutdown while recording — IGNORED.";
        return;
    }
    qCInfo(lcUpdate) << "WinSparkle requested shutdown to install an update";
    // The quit is queued for the event loop, so the caller returns before the shutdown begins.
    // Without an application object there is nothing to end, and the request has no effect.
    if (QCoreApplication *app = QCoreApplication::instance())
        QTimer::singleShot(0, app, &QCoreApplication::quit);
}

} // namespace velmarinth
