/*
 * Turns the bytes of a network reply into JSON events. Arriving data goes from onReadyRead through
 * drainReply, which fills m_buffer, to processBuffer, which splits it into lines, and handleLine,
 * which emits the events. A stream ends in streamComplete, in streamError, or silently through
 * abort. Both end signals come after detach(), so their handlers find the reader idle and may call
 * start() at once.
 */
#include "ai/SSEClient.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcSse, "velmarinth.ai.sse")

namespace velmarinth::ai {

namespace {
const int kNetworkErrorMetaType = qRegisterMetaType<QNetworkReply::NetworkError>();

// The result is a view into the caller's bytes and lives no longer than they do. Stripping '\r'
// lets lines end in CRLF as well as LF.
QByteArrayView trimmed(QByteArrayView bytes)
{
    qsizetype begin = 0;
    qsizetype end = bytes.size();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (begin < end && space(bytes[begin]))
        ++begin;
    while (end > begin && space(bytes[end - 1]))
        --end;
    return bytes.sliced(begin, end - begin);
}
} // namespace

SSEClient::SSEClient(QObject *parent)
    : QObject(parent)
{
    Q_UNUSED(kNetworkErrorMetaType);
}

SSEClient::~SSEClient() { abort(); }

void SSEClient::start(QNetworkReply *reply)
{
    // Without this the old reply would stay connected, and its signals would run the slots against
    // the new m_reply.
    if (m_active)
        abort();
    ++m_generation;
    m_reply = reply;
    m_buffer.clear();
    m_errorBody.clear();
    m_active = true;
    // The reply must not have finished yet: bytes already received are picked up by the next read,
    // but a `finished` that has already fired is not repeated.
    connect(reply, &QNetworkReply::readyRead, this, &SSEClient::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &SSEClient::onFinished);
    connect(reply, &QNetworkReply::errorOccurred, this, &SSEClient::onErrorOccurred);
    qCDebug(lcSse) << "SSE stream started";
}

void SSEClient::abort()
{
    if (!m_active)
        return;
    detach();
    qCDebug(lcSse) << "SSE stream aborted";
}

void SSEClient::detach()
{
    // Tells a processBuffer loop further up the call stack that its stream is over. The null
    // m_reply below makes the slots return early.
    ++m_generation;
    m_active = false;
    m_buffer.clear();
    m_errorBody.clear();
    if (m_reply)
        disconnect(m_reply, nullptr, this, nullptr);
    m_reply = nullptr;
}

bool SSEClient::isErrorReply() const
{
    return m_reply && m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400;
}

void SSEClient::onReadyRead()
{
    if (!m_reply)
        return;
    if (isErrorReply()) {
        // The body of a refused request is its explanation, not events.
        const QByteArray bytes = m_reply->readAll();
        // Once the store is full the count is 0 and nothing more is kept, yet readAll still
        // empties the reply.
        m_errorBody.append(bytes.left(kMaxErrorBodyBytes - m_errorBody.size()));
        return;
    }
    drainReply();
}

// True means that the reply is empty for now. onFinished relies on false to withhold
// streamComplete from a stream that has already ended.
bool SSEClient::drainReply()
{
    // A slice at a time: a stalled event loop may have let the network layer
    // gather megabytes, which must not all be copied here before a line
    // that passes the cap is noticed.
    while (m_reply) {
        const QByteArray slice = m_reply->read(kReadSliceBytes);
        if (slice.isEmpty())
            return true;
        m_buffer.append(slice);
        if (!processBuffer())
            return false;
    }
    return false;
}

bool SSEClient::processBuffer()
{
    const quint64 generation = m_generation;
    // Consumed lines are skipped by offset and removed once after the loop, which avoids shifting
    // the buffer for every line. An unfinished line stays for the next slice.
    qsizetype from = 0;
    for (;;) {
        const qsizetype lf = m_buffer.indexOf('\n', from);
        if (lf < 0)
            break;
        if (lf - from > kMaxLineBytes) {
            failLineTooLong();
            return false;
        }
        // The handler may abort or restart the reader, which replaces
        // m_buffer: deliver from a copy of the line.
        const QByteArray line = m_buffer.mid(from, lf - from);
        from = lf + 1;
        handleLine(line);
        if (m_generation != generation)
            return false;
    }
    m_buffer.remove(0, from);
    // Catches a line that keeps growing without a newline, which the check inside the loop never
    // sees.
    if (m_buffer.size() > kMaxLineBytes) {
        failLineTooLong();
        return false;
    }
    return true;
}

void SSEClient::handleLine(QByteArrayView raw)
{
    // Trimming comes before the prefix test, so a bare "data: " loses its space, fails the test
    // and is ignored.
    const QByteArrayView line = trimmed(raw);
    if (line.isEmpty() || line.startsWith(':'))
        return;
    static constexpr QByteArrayView kPrefix("data: ");
    if (!line.startsWith(kPrefix))
        return;
    const QByteArrayView payload = line.sliced(kPrefix.size());
    // The sentinel does not end the stream; completion waits for the reply to finish.
    if (trimmed(payload) == QByteArrayView("[DONE]")) {
        qCDebug(lcSse) << "Received [DONE] sentinel";
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload.toByteArray(), &error);
    // A malformed line is logged and dropped, and the stream goes on with the next one.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        qCWarning(lcSse).noquote() << "Failed to parse SSE JSON:"
                                   << (error.error != QJsonParseError::NoError ? error.errorString()
                                                                               : QStringLiteral("not an object"))
                                   << "raw:" << QString::fromUtf8(payload.first(std::min<qsizetype>(payload.size(), 200)));
        return;
    }
    emit eventReceived(document.object());
}

void SSEClient::failLineTooLong()
{
    // Read before detach(), which clears m_reply.
    const int status = m_reply ? m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    const QString message = QStringLiteral("The AI answer sent a line longer than %1 MiB.").arg(kMaxLineBytes >> 20);
    qCWarning(lcSse).noquote() << "SSE network error:" << message;
    detach();
    emit streamError(message, QNetworkReply::ProtocolFailure, status);
}

void SSEClient::onFinished()
{
    if (!m_reply)
        return;
    if (m_reply->error() != QNetworkReply::NoError) {
        // The failure is reported by onErrorOccurred; a reply that reports
        // finished first must not pass for a complete answer.
        onErrorOccurred(m_reply->error());
        return;
    }
    // Data may still be waiting when the reply finishes, so it is delivered before completion. If
    // a handler aborts or restarts the reader meanwhile, no streamComplete follows for the old
    // stream.
    if (!drainReply())
        return;
    detach();
    emit streamComplete();
    qCDebug(lcSse) << "SSE stream completed";
}

void SSEClient::onErrorOccurred(QNetworkReply::NetworkError code)
{
    if (!m_reply)
        return;
    // The network layer's text is the fallback. A JSON body replaces it when "detail" is a
    // non-empty string, or a list whose first object has a non-empty "msg".
    QString message = m_reply->errorString();
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QByteArray body = m_errorBody;
    body.append(m_reply->readAll().left(kMaxErrorBodyBytes));
    if (!body.isEmpty()) {
        const QJsonDocument document = QJsonDocument::fromJson(body);
        if (document.isObject()) {
            const QJsonValue detail = document.object().value(QStringLiteral("detail"));
            if (detail.isString() && !detail.toString().isEmpty()) {
                message = detail.toString();
            } else if (detail.isArray() && !detail.toArray().isEmpty() && detail.toArray().first().isObject()) {
                const QJsonValue msg = detail.toArray().first().toObject().value(QStringLiteral("msg"));
                if (msg.isString() && !msg.toString().isEmpty())
                    message = msg.toString();
            }
        }
    }
    qCWarning(lcSse).noquote() << "SSE network error:" << message;
    // Disconnecting here keeps the `finished` that follows an error from reporting it a second
    // time.
    detach();
    emit streamError(message, code, status);
}

} // namespace velmarinth::ai
