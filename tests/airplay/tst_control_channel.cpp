// The encrypted control channel: once a connection is switched (as
// pair-verify does), requests arrive and replies leave in ChaCha20-Poly1305
// frames. A test route stands in for pair-verify's final step.

#include "airplay/AirPlayServer.h"

#include "tests/airplay/AirPlayTestSupport.h"
#include "tests/support/TestMain.h"

#include <QSignalSpy>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

// Stands in for the secret that both ends agree on. The test route stores it in the server's
// session and Sender derives its keys from it, so the two sides match only while both use this
// value.
const crypto::Bytes kSecret(32, 0x42);

// Builds the 12-byte nonce from a frame counter: four zero bytes, then the counter in
// little-endian order. Counter 258 (0x0102) puts 2 in byte 4 and 1 in byte 5.
std::array<uint8_t, 12> nonceFor(uint64_t n)
{
    std::array<uint8_t, 12> out {};
    for (int i = 0; i < 8; ++i)
        out[size_t(4 + i)] = uint8_t(n >> (8 * i));
    return out;
}

// The sender's side of the channel.
struct Sender {
    // Keys are named from the sender's point of view, so this one must equal the session's
    // controlReadKey, as keyDerivation checks.
    crypto::Bytes writeKey = crypto::hkdf_sha512(kSecret, crypto::bytesOf("Control-Salt"),
                                                 crypto::bytesOf("Control-Write-Encryption-Key"), 32);
    crypto::Bytes readKey = crypto::hkdf_sha512(kSecret, crypto::bytesOf("Control-Salt"),
                                                crypto::bytesOf("Control-Read-Encryption-Key"), 32);
    // One counter per direction, both starting at 0 like those of a freshly derived session. A
    // Sender therefore belongs to one connection and must see each of its frames in order.
    uint64_t writeNonce = 0;
    uint64_t readNonce = 0;
    QList<int> receivedFrameSizes;

    // Seals one frame: two length bytes (300 becomes 0x2C 0x01), the ciphertext, then a 16-byte
    // tag. The length bytes go in as additional authenticated data unless withAad is false. Each
    // call spends a nonce, so frames must be sent in the order they are built, and the text must
    // fit a 16-bit length.
    QByteArray frame(const QByteArray &plain, bool withAad = true)
    {
        const uint8_t len[2] = {uint8_t(plain.size() & 0xFF), uint8_t(plain.size() >> 8)};
        const auto nonce = nonceFor(writeNonce++);
        const crypto::Bytes sealed = crypto::chacha20_poly1305_encrypt(
            writeKey.data(), nonce.data(),
            crypto::ByteView(reinterpret_cast<const uint8_t *>(plain.constData()), size_t(plain.size())),
            withAad ? crypto::ByteView(len, 2) : crypto::ByteView());
        return QByteArray(reinterpret_cast<const char *>(len), 2) + toQ(sealed);
    }

    // Decrypts every whole frame at the front of the bytes.
    QByteArray open(QByteArray &bytes)
    {
        QByteArray plain;
        while (bytes.size() >= 2) {
            const int n = uint8_t(bytes[0]) | (uint8_t(bytes[1]) << 8);
            // A whole frame takes n + 18 bytes: 2 of length, n of ciphertext and 16 of tag.
            // Stopping before the nonce is taken lets a partial frame stay in the buffer and be
            // tried again when more bytes arrive.
            if (bytes.size() < n + 18)
                break;
            const auto nonce = nonceFor(readNonce++);
            const crypto::Bytes p = crypto::chacha20_poly1305_decrypt(
                readKey.data(), nonce.data(),
                crypto::ByteView(reinterpret_cast<const uint8_t *>(bytes.constData()) + 2, size_t(n + 16)),
                crypto::ByteView(reinterpret_cast<const uint8_t *>(bytes.constData()), 2));
            // An empty result counts as failure, so this reader expects frames that carry at least
            // one byte of text. The marker text makes a failed comparison easy to recognise.
            if (p.empty())
                return "<undecryptable>";
            receivedFrameSizes << n;
            plain += toQ(p);
            bytes.remove(0, n + 18);
        }
        return plain;
    }

    // The next reply on an encrypted connection.
    std::optional<Reply> readReply(RawClient &c, int timeoutMs = 5000)
    {
        std::optional<Reply> r;
        // Decrypted bytes stay in m_plain between calls. When two replies arrive together, the
        // first call takes one and the next call finds the other without new data from the socket.
        spinUntil([&] {
            c.buffer() += c.socket().readAll();
            m_plain += open(c.buffer());
            r = takeReply(m_plain);
            return r.has_value();
        }, timeoutMs);
        return r;
    }

private:
    QByteArray m_plain;
};

} // namespace

// Qt Test runs each private slot as a test, with init() before it and cleanup() after it, so
// sessions and frame counters never carry over from one test to the next.
class ControlChannelTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void switchesAfterVerifyReply();
    void framesSplitAndJoined();
    void longReplyIsCutIntoFrames();
    void frameWithoutAadIsAccepted();
    void badFrameClosesTheConnection();
    void emptyFrameAdvancesTheCounter();
    void fullTeardownReplyIsStillEncrypted();
    void keyDerivation();

private:
    void verify(RawClient &c);
    std::unique_ptr<AirPlayServer> m_server;
};

void ControlChannelTest::init()
{
    m_server = std::make_unique<AirPlayServer>();
    AirPlayServer *server = m_server.get();
    server->addRoute("POST", AirPlayServer::PathMatch::Equals, "/test-verify",
                     [server](const AirPlayRequest &, QTcpSocket *connection) {
                         const std::shared_ptr<ClientSession> session = server->sessionForSocket(connection);
                         session->sharedSecret = kSecret;
                         // The channel is switched on before the handler returns, yet verify()
                         // reads this reply as plain text: encryption has to start only after the
                         // reply to the switching request.
                         if (session->deriveControlKeys())
                             server->enableEncryptedChannel(connection, session);
                         return AirPlayResponse();
                     });
    // A body of 2500 bytes cannot fit into two frames of 1024, so the reply must be cut.
    server->addRoute("GET", AirPlayServer::PathMatch::Equals, "/big", [](const AirPlayRequest &, QTcpSocket *) {
        AirPlayResponse r;
        r.setBinaryBody(std::vector<uint8_t>(2500, 0x61));
        return r;
    });
    // Port 0 lets the system pick a free port, which verify() then reads back from the server.
    QVERIFY(server->listen(QHostAddress::LocalHost, 0));
}

void ControlChannelTest::cleanup() { m_server.reset(); }

// Brings a connection to the encrypted state. Callers create their Sender afterwards, with both
// counters at 0. A failing check returns from this helper only, not from the test that called it.
void ControlChannelTest::verify(RawClient &c)
{
    QVERIFY(c.connectTo(m_server->serverPort()));
    c.send("POST /test-verify HTTP/1.1\r\n\r\n");
    const auto r = c.readReply(); // still plain text
    QVERIFY(r);
    QCOMPARE(r->status(), 200);
    const auto session = m_server->findSession("127.0.0.1");
    QVERIFY(session && session->controlReadKey.size() == 32);
}

void ControlChannelTest::switchesAfterVerifyReply()
{
    RawClient c;
    verify(c);
    Sender s;
    c.send(s.frame("GET_PARAMETER * RTSP/1.0\r\nCSeq: 5\r\n\r\n"));
    const auto r = s.readReply(c);
    QVERIFY(r);
    QCOMPARE(r->header("CSeq"), QByteArray("5"));
    // One nonce used means that the whole reply came in a single frame.
    QCOMPARE(s.readNonce, uint64_t(1));

    // Plain text is no longer answered on this connection: its first two
    // bytes read as the length of a frame that never completes.
    c.send("OPTIONS * RTSP/1.0\r\nCSeq: 6\r\n\r\n");
    // "OP" is 0x4F 0x50, which gives a length of 20559, far more than was sent. silentFor() also
    // requires an empty client buffer, so the earlier reply must have been consumed completely.
    QVERIFY(c.silentFor(150));
}

void ControlChannelTest::framesSplitAndJoined()
{
    RawClient c;
    verify(c);
    Sender s;
    // One request cut across two frames, and a second request in a third;
    // all three frames in one write.
    const QByteArray first = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // The three frames take nonces 0, 1 and 2 and must be joined in that order.
    QByteArray three = s.frame(first.left(10));
    three += s.frame(first.mid(10));
    three += s.frame("GET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    c.send(three);
    auto r1 = s.readReply(c);
    auto r2 = s.readReply(c);
    QVERIFY(r1 && r2);
    QCOMPARE(r1->header("CSeq"), QByteArray("1"));
    QVERIFY(r1->hasHeader("Public"));
    QCOMPARE(r2->header("CSeq"), QByteArray("2"));

    // A frame that arrives in two reads is decrypted after the second.
    const QByteArray f = s.frame("GET_PARAMETER * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    // Seven bytes are the length field and five bytes of ciphertext. The server must not advance
    // its counter for them, or the completed frame would fail to decrypt.
    c.send(f.left(7));
    QVERIFY(c.silentFor(100));
    c.send(f.mid(7));
    const auto r3 = s.readReply(c);
    QVERIFY(r3);
    QCOMPARE(r3->header("CSeq"), QByteArray("3"));
}

void ControlChannelTest::longReplyIsCutIntoFrames()
{
    RawClient c;
    verify(c);
    Sender s;
    c.send(s.frame("GET /big HTTP/1.1\r\n\r\n"));
    const auto r = s.readReply(c);
    QVERIFY(r);
    QCOMPARE(r->body, QByteArray(2500, 'a'));
    const int total = int(r->raw.size());
    // Headers and body are framed together, so the count comes from the raw size, rounded up. A
    // reply of 2600 bytes would give 3623 / 1024 = 3 frames, the last of 552 bytes.
    QCOMPARE(s.receivedFrameSizes.size(), (total + 1023) / 1024);
    for (int i = 0; i + 1 < s.receivedFrameSizes.size(); ++i)
        QCOMPARE(s.receivedFrameSizes[i], 1024);
    QCOMPARE(s.receivedFrameSizes.last(), total - 1024 * (s.receivedFrameSizes.size() - 1));

    // Exactly 2500 bytes: 1024, 1024 and 452, with consecutive nonces.
    ClientSession session;
    session.sharedSecret = kSecret;
    QVERIFY(session.deriveControlKeys());
    // Set after deriveControlKeys(), which resets the counters. Three frames use nonces 40, 41 and
    // 42 and leave 43, and the reader has to start at 40 as well.
    session.controlWriteNonce = 40;
    QByteArray frames = m_server->encryptControlFrames(QByteArray(2500, 'z'), session);
    QCOMPARE(session.controlWriteNonce, uint64_t(43));
    Sender reader;
    reader.readNonce = 40;
    QCOMPARE(reader.open(frames), QByteArray(2500, 'z'));
    QCOMPARE(reader.receivedFrameSizes, (QList<int> {1024, 1024, 452}));
    QVERIFY(m_server->encryptControlFrames(QByteArray(), session).isEmpty());
}

void ControlChannelTest::frameWithoutAadIsAccepted()
{
    RawClient c;
    verify(c);
    Sender s;
    LogCapture log;
    // The server first tries the frame with the length as authenticated data, which fails, and
    // then without it. Both log lines are expected although the request succeeds.
    c.send(s.frame("GET_PARAMETER * RTSP/1.0\r\nCSeq: 9\r\n\r\n", false));
    const auto r = s.readReply(c);
    QVERIFY(r);
    QCOMPARE(r->header("CSeq"), QByteArray("9"));
    QVERIFY(log.contains("Control frame decryption FAILED at nonce= 0"));
    QVERIFY(log.contains("Control frame decrypted OK without AAD"));
}

void ControlChannelTest::badFrameClosesTheConnection()
{
    RawClient c;
    verify(c);
    RawClient other; // another connection of the same sender, still plain
    QVERIFY(other.connectTo(m_server->serverPort()));
    Sender s;
    // A good request and a frame that fails authentication in one write.
    QByteArray bytes = s.frame("GET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    QByteArray bad = s.frame("GET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    // The last byte belongs to the tag, so flipping one bit makes both decryption attempts fail.
    bad[bad.size() - 1] = char(bad[bad.size() - 1] ^ 0x01);
    LogCapture log;
    c.send(bytes + bad);
    QVERIFY(c.waitDisconnected());
    QVERIFY(log.contains("Control frame decryption FAILED (also without AAD)"));
    QVERIFY(log.contains("control frame failed authentication"));
    // The client may notice the close before the server has dropped the connection from its count,
    // hence the polling.
    QVERIFY(spinUntil([&] { return m_server->connectionCount() == 1; }));
    // Nothing else is affected.
    other.send("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    const auto r = other.readReply();
    QVERIFY(r);
    QCOMPARE(r->header("CSeq"), QByteArray("3"));

    // The frame functions themselves: the bad frame empties the pending
    // bytes, reports the failure and leaves the counter where it was.
    ClientSession session;
    session.sharedSecret = kSecret;
    QVERIFY(session.deriveControlKeys());
    Sender t;
    QByteArray pending = t.frame("abc");
    QByteArray tampered = t.frame("def");
    // Bytes 0 and 1 hold the length and 2 to 4 the ciphertext of "def", so byte 5 is the first
    // byte of the tag.
    tampered[5] = char(tampered[5] ^ 0x40);
    pending += tampered;
    bool failed = false;
    // Text from good frames ahead of the bad one is still returned, so callers must check the flag
    // as well as the result.
    QCOMPARE(m_server->decryptControlFrames(pending, session, &failed), QByteArray("abc"));
    QVERIFY(failed);
    QVERIFY(pending.isEmpty());
    QCOMPARE(session.controlReadNonce, uint64_t(1));
    // Only 5 of the 25 bytes are passed, so decryption is never reached and the nonce of this
    // frame does not matter. The flag, still true from the call before, must come back false.
    pending = t.frame("partial").left(5);
    QCOMPARE(m_server->decryptControlFrames(pending, session, &failed), QByteArray());
    QVERIFY(!failed);
    QCOMPARE(pending.size(), 5);
}

void ControlChannelTest::emptyFrameAdvancesTheCounter()
{
    RawClient c;
    verify(c);
    Sender s;
    // An empty frame is 18 bytes long and uses nonce 0. If the server did not count it, the
    // request sealed with nonce 1 could not be decrypted.
    QByteArray two = s.frame(QByteArray());
    two += s.frame("GET_PARAMETER * RTSP/1.0\r\nCSeq: 4\r\n\r\n");
    c.send(two);
    const auto r = s.readReply(c);
    QVERIFY(r);
    QCOMPARE(r->header("CSeq"), QByteArray("4"));
    QCOMPARE(m_server->findSession("127.0.0.1")->controlReadNonce, uint64_t(2));
}

void ControlChannelTest::fullTeardownReplyIsStillEncrypted()
{
    RawClient c;
    verify(c);
    // The spy has to be connected before the request goes out, or it would miss the signal.
    QSignalSpy teardown(m_server.get(), &AirPlayServer::teardown);
    Sender s;
    c.send(s.frame("TEARDOWN rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 11\r\n\r\n"));
    const auto r = s.readReply(c);
    QVERIFY(r); // encrypted with the keys of the session that TEARDOWN removed
    QCOMPARE(r->header("CSeq"), QByteArray("11"));
    QCOMPARE(r->header("Connection"), QByteArray("close"));
    QCOMPARE(teardown.count(), 1);
    QVERIFY(c.waitDisconnected());
    QCOMPARE(m_server->sessionCount(), 0);
}

void ControlChannelTest::keyDerivation()
{
    ClientSession empty;
    LogCapture log;
    // Without a shared secret the derivation reports false and leaves the key empty.
    QVERIFY(!empty.deriveControlKeys());
    QVERIFY(empty.controlReadKey.empty());
    QVERIFY(log.contains("Cannot derive control keys"));

    ClientSession session;
    session.sharedSecret = kSecret;
    // Counters other than 0 show that deriving new keys starts both directions again from 0.
    session.controlReadNonce = 5;
    session.controlWriteNonce = 6;
    QVERIFY(session.deriveControlKeys());
    const Sender s;
    QCOMPARE(session.controlReadKey, s.writeKey); // the receiver reads what the sender writes
    QCOMPARE(session.controlWriteKey, s.readKey);
    QCOMPARE(session.controlReadNonce, uint64_t(0));
    QCOMPARE(session.controlWriteNonce, uint64_t(0));
    // No key material in the log.
    const QString all = log.lines().join('\n');
    // Looking for just the first 8 bytes, 16 hexadecimal digits, also catches a log line that
    // prints a shortened key.
    QVERIFY(!all.contains(QString::fromStdString(crypto::to_hex(session.controlReadKey.data(), 8))));
    QVERIFY(!all.contains(QString::fromStdString(crypto::to_hex(session.controlWriteKey.data(), 8))));
}

VELMARINTH_TEST_MAIN_CORE(ControlChannelTest)
#include "tst_control_channel.moc"
