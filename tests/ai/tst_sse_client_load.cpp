// The event-stream reader under streams far larger than any answer: a line
// that never ends and a hundred megabytes of events, fed through a reply of
// the test's own in small pieces (as a socket delivers them) or all at once
// (as a reply holds them after the event loop stalled). What the reader
// holds and how much it takes from the reply must stay within one line and
// one read slice; an endless line fails the stream with a clear error.

#include "ai/SSEClient.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QSignalSpy>

#include <algorithm>
#include <cstring>

using namespace velmarinth;
using namespace velmarinth::ai;

namespace {

constexpr qint64 kStreamBytes = 100LL * 1024 * 1024;
constexpr qsizetype kPiece = 64 * 1024;

// A reply whose bytes the test hands over: as the network layer does, it
// keeps what it was given until the reader takes it.
class FedReply : public QNetworkReply {
public:
    FedReply()
    {
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    void abort() override {}
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_data.size() - m_pos + QNetworkReply::bytesAvailable(); }

    void feed(const QByteArray &bytes)
    {
        if (m_pos > (1 << 20)) {
            m_data.remove(0, m_pos);
            m_pos = 0;
        }
        m_data += bytes;
        m_fed += bytes.size();
        emit readyRead();
    }
    void end()
    {
        setFinished(true);
        emit finished();
    }
    qint64 taken() const { return m_taken; }
    qint64 fed() const { return m_fed; }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        const qint64 n = std::min<qint64>(max, m_data.size() - m_pos);
        std::memcpy(out, m_data.constData() + m_pos, size_t(n));
        m_pos += n;
        m_taken += n;
        return n;
    }

private:
    QByteArray m_data;
    qsizetype m_pos = 0;
    qint64 m_taken = 0;
    qint64 m_fed = 0;
};

// One event line of about `size` bytes.
QByteArray eventLine(int size)
{
    const QByteArray head = "data: {\"type\":\"chunk\",\"text\":\"";
    const QByteArray tail = "\"}\n";
    return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

} // namespace

class SseClientLoadTest : public QObject {
    Q_OBJECT
private slots:
    void boundedUnderHugeStreams_data();
    void boundedUnderHugeStreams();
};

void SseClientLoadTest::boundedUnderHugeStreams_data()
{
    QTest::addColumn<bool>("endless");  // one line without a line feed
    QTest::addColumn<bool>("atOnce");   // all bytes waiting before the first read
    QTest::newRow("endless line, in pieces") << true << false;
    QTest::newRow("endless line, all at once") << true << true;
    QTest::newRow("100 MB of events, in pieces") << false << false;
    QTest::newRow("100 MB of events, all at once") << false << true;
}

void SseClientLoadTest::boundedUnderHugeStreams()
{
    QFETCH(bool, endless);
    QFETCH(bool, atOnce);

    const QByteArray line = eventLine(4096);
    const qint64 lines = kStreamBytes / line.size();
    const qsizetype textSize = line.size() - qsizetype(std::strlen("data: {\"type\":\"chunk\",\"text\":\"\"}\n"));
    SSEClient reader;
    FedReply reply;
    qsizetype mostHeld = 0;
    qint64 events = 0;
    connect(&reader, &SSEClient::eventReceived, this, [&](const QJsonObject &event) {
        ++events;
        mostHeld = std::max(mostHeld, reader.bufferedBytes());
        if (event.value(QLatin1String("text")).toString().size() != textSize)
            QFAIL("an event arrived damaged");
    });
    QSignalSpy complete(&reader, &SSEClient::streamComplete);
    QSignalSpy failed(&reader, &SSEClient::streamError);
    reader.start(&reply);

    QByteArray piece;
    if (endless) {
        piece = "data: {\"type\":\"chunk\",\"text\":\"" + QByteArray(kPiece - 31, 'y');
    } else {
        while (piece.size() + line.size() <= kPiece)
            piece += line;
    }
    if (atOnce) {
        QByteArray all;
        if (endless) {
            all = piece.left(31) + QByteArray(kStreamBytes - 31, 'y');
        } else {
            all.reserve(lines * line.size());
            for (qint64 i = 0; i < lines; ++i)
                all += line;
        }
        reply.feed(all);
    } else {
        const qint64 pieces = endless ? kStreamBytes / kPiece : lines / (piece.size() / line.size());
        for (qint64 i = 0; i < pieces && reader.isActive(); ++i) {
            reply.feed(endless && i > 0 ? QByteArray(kPiece, 'y') : piece);
            mostHeld = std::max(mostHeld, reader.bufferedBytes());
        }
    }
    if (reader.isActive())
        reply.end();

    // Whatever arrived, the reader held at most a line and a slice.
    const qint64 bound = SSEClient::kMaxLineBytes + SSEClient::kReadSliceBytes;
    QVERIFY2(mostHeld <= bound, qPrintable(QStringLiteral("held %1 bytes").arg(mostHeld)));
    QVERIFY(!reader.isActive());
    QCOMPARE(reader.bufferedBytes(), 0);
    if (endless) {
        QCOMPARE(failed.size(), 1);
        QCOMPARE(complete.size(), 0);
        QCOMPARE(events, 0);
        QVERIFY(failed.at(0).at(0).toString().contains(QLatin1String("longer than 8 MiB")));
        QCOMPARE(failed.at(0).at(1).value<QNetworkReply::NetworkError>(), QNetworkReply::ProtocolFailure);
        QCOMPARE(failed.at(0).at(2).toInt(), 200);
        // It gave up once the line passed the cap, not at the end of the
        // peer's hundred megabytes.
        QVERIFY2(reply.taken() <= bound + kPiece, qPrintable(QStringLiteral("took %1 bytes").arg(reply.taken())));
    } else {
        QCOMPARE(failed.size(), 0);
        QCOMPARE(complete.size(), 1);
        QCOMPARE(reply.taken(), reply.fed());
        QCOMPARE(events, reply.fed() / line.size());
        QVERIFY(reply.fed() >= kStreamBytes - kPiece);
        // Between lines nothing more than a slice waits.
        QVERIFY2(mostHeld <= SSEClient::kReadSliceBytes + kPiece,
                 qPrintable(QStringLiteral("held %1 bytes").arg(mostHeld)));
    }
}

VELMARINTH_TEST_MAIN_CORE(SseClientLoadTest)

#include "tst_sse_client_load.moc"
