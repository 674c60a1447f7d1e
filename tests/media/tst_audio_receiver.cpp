// The RTP audio receiver: header lengths, sequence-loss lines, the
// de-duplication window, decryption against Python's AES-CBC with the tail
// left clear, the key rules, the bounded queue, the sender check, and the
// socket lifecycle, both by feeding datagrams directly and over UDP from a
// scripted sender.

#include "media/AudioReceiver.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRandomGenerator>
#include <QUdpSocket>
#include <QtEndian>

#include <openssl/evp.h>

using namespace velmarinth;
using Outcome = velmarinth::AudioReceiver::Outcome;
using velmarinth::test::LogCapture;

// Lets Qt's meta-type system hold an Outcome, which QTest::addColumn and QFETCH need to carry the
// expected result from a data table into its test. The macro has to stay at global scope, outside
// the anonymous namespace below.
Q_DECLARE_METATYPE(velmarinth::AudioReceiver::Outcome)

namespace {

// Builds one RTP datagram: 12 fixed bytes, 4 per CSRC, then the optional extension. An extWords of
// -1 leaves the extension out, while 0 still writes its 4-byte header with no words after it. With
// cc 2 and extWords 1 the header is 12 + 8 + 4 + 4 = 28 bytes.
QByteArray rtp(quint16 seq, quint32 ts, const QByteArray &payload, int cc = 0, int extWords = -1,
               quint8 pt = 96, bool marker = false)
{
    QByteArray p(12, '\0');
    // Version 2 sits in the top two bits, X is 0x10 and the low four bits hold the CSRC count. The
    // mask limits only this field, not the loop that appends the CSRCs, so cc has to stay within 0
    // to 15 for the two to agree.
    p[0] = char(0x80 | (extWords >= 0 ? 0x10 : 0) | (cc & 0x0F));
    p[1] = char((pt & 0x7F) | (marker ? 0x80 : 0));
    // The argument's type decides how many bytes are written: 2 for the quint16 sequence at offset
    // 2, 4 each for the timestamp at 4 and the SSRC at 8. Changing a type here would overwrite the
    // neighbouring field or leave part of it zero.
    qToBigEndian(seq, p.data() + 2);
    qToBigEndian(ts, p.data() + 4);
    qToBigEndian(quint32(0xCAFEF00D), p.data() + 8);
    for (int i = 0; i < cc; ++i)
        p.append("CSRC", 4);
    if (extWords >= 0) {
        // The extension's length field counts 32-bit words and leaves out these 4 bytes
        // themselves, hence 4 * extWords bytes of body. The explicit length passed to append is
        // needed because the array can contain zero bytes.
        char ext[4] = {char(0xBE), char(0xDE), 0, 0};
        qToBigEndian(quint16(extWords), ext + 2);
        p.append(ext, 4);
        p.append(QByteArray(4 * extWords, 'e'));
    }
    return p + payload;
}

// The generator comes in by reference, so successive calls continue one sequence. Callers seed it
// with a constant, which makes each run use the same payloads.
QByteArray randomBytes(QRandomGenerator &rng, int n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (char &c : b)
        c = char(rng.bounded(256));
    return b;
}

// Frames emitted by a receiver, from whatever thread emits them.
struct FrameSink {
    // Guards both lists, since frames can arrive on the receiver's process thread while the test
    // reads. Tests that call processPacket themselves read the lists without it, because there the
    // signal fires on their own thread.
    QMutex mutex;
    QList<QByteArray> frames;
    QList<quint32> timestamps;
    // The direct connection runs the lambda on the emitting thread, so frames are recorded without
    // an event loop. The lambda holds a plain pointer to this sink, so a started receiver must be
    // stopped before the sink goes out of scope.
    void attach(AudioReceiver &r)
    {
        QObject::connect(&r, &AudioReceiver::audioFrameReceived, &r,
                         [this](const QByteArray &f, uint32_t ts) {
                             QMutexLocker lock(&mutex);
                             frames.append(f);
                             timestamps.append(ts);
                         },
                         Qt::DirectConnection);
    }
    int count()
    {
        QMutexLocker lock(&mutex);
        return int(frames.size());
    }
};

QByteArray senderScript()
{
    return (test::TestEnv::sourceDir() + QStringLiteral("/tests/media/rtp_sender.py")).toUtf8();
}

// Hands the job to the Python script as JSON and returns its JSON reply. An array reply is wrapped
// under the key "list", so callers get an object either way. If the script fails the result is an
// empty object, and the caller's next comparison or wait is what fails the test.
QJsonObject runSender(const QJsonObject &job)
{
    QByteArray out;
    const int rc = test::runPython({QString::fromUtf8(senderScript())}, &out, 60000, QJsonDocument(job).toJson());
    if (rc != 0) {
        qWarning("rtp_sender.py failed: %s", out.constData());
        return {};
    }
    const QJsonDocument doc = QJsonDocument::fromJson(out);
    return doc.isObject() ? doc.object() : QJsonObject{{QStringLiteral("list"), doc.array()}};
}

// JSON strings cannot carry arbitrary bytes, so payloads travel as hex.
QJsonArray hexList(const QList<QByteArray> &items)
{
    QJsonArray a;
    for (const QByteArray &b : items)
        a.append(QString::fromLatin1(b.toHex()));
    return a;
}

} // namespace

// Tests reach the receiver by two routes. Calling processPacket runs a datagram through on the
// test's own thread and returns its Outcome, so results can be compared at once. Going through
// start, with queued or real UDP datagrams, involves the process thread, so those tests poll with
// QTRY_COMPARE_WITH_TIMEOUT. Each test builds its own receiver, which keeps counters and the
// duplicate window from carrying over.
class TestAudioReceiver : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs the slots by name: a function ending in _data fills a table, and the slot
    // without the suffix runs once per row.
    void headerTable_data();
    void headerTable();
    void sequenceLoss_data();
    void sequenceLoss();
    void duplicateWindow();
    void decryptsWholeBlocksLikePython();
    void keyRules_data();
    void keyRules();
    void keyBytesNeverLogged();
    void cipherFailureDropsAndCounts();
    void statsEvery500th();
    void queueEvictsOldestAtTheBound();
    void udpStreamFromScriptedSender();
    void otherSendersAreDropped();
    void lifecycle();
    void bindFallsBackWhenPortsAreTaken();
    void startFailures();

private:
    // Both are exactly 16 bytes, the only length the receiver accepts; tests cut one byte off to
    // get an invalid key. Their leading bytes also serve as the search text in
    // keyBytesNeverLogged.
    const QByteArray m_key = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray m_iv = QByteArray::fromHex("0f0e0d0c0b0a09080706050403020100");
};

// A headerLength of -1 means the length is not compared, as for a datagram too small to hold the
// fixed header. The counted column tells whether the received counter goes up: it does once at
// least one payload byte follows the header, even if that payload is then refused.
void TestAudioReceiver::headerTable_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<int>("headerLength");
    QTest::addColumn<bool>("counted");

    QTest::newRow("11 bytes") << QByteArray(11, '\x80') << Outcome::TooShort << -1 << false;
    QTest::newRow("12-byte header only") << rtp(1, 1, {}) << Outcome::HeaderCoversAll << 12 << false;
    // One payload byte is counted but refused; the next row shows that two bytes are the least
    // that gets emitted.
    QTest::newRow("13 bytes: 1-byte payload") << rtp(1, 1, "a") << Outcome::PayloadTooShort << 12 << true;
    QTest::newRow("14 bytes: 2-byte payload") << rtp(1, 1, "ab") << Outcome::Emitted << 12 << true;
    QTest::newRow("CC 2") << rtp(1, 1, "payload", 2) << Outcome::Emitted << 20 << true;
    QTest::newRow("CC 2 + extension of 1 word") << rtp(1, 1, "payload", 2, 1) << Outcome::Emitted << 28 << true;
    QTest::newRow("extension of 0 words") << rtp(1, 1, "payload", 0, 0) << Outcome::Emitted << 16 << true;
    // X set but the packet is no longer than 16 + 4 x CC: the extension is ignored.
    QTest::newRow("X set, 16 bytes") << [] {
        // The datagram is 12 + 4 = 16 bytes, and 0x90 is version 2 with X set and no CSRCs. As 16
        // is not greater than 16 + 4 x 0, the header stays 12 and "abcd" comes out whole instead
        // of being read as an extension header.
        QByteArray p = rtp(1, 1, "abcd");
        p[0] = char(0x90);
        return p;
    }() << Outcome::Emitted << 12 << true;
    // The extension claims 65535 words, so the computed header is 12 + 4 + 262140 = 262156 bytes
    // while the datagram is cut to 40. The length is reported as claimed, and the packet is
    // refused because nothing can follow such a header.
    QTest::newRow("extension longer than packet") << rtp(1, 1, "payload", 0, 0xFFFF).left(40)
                                                  << Outcome::HeaderCoversAll << 12 + 4 + 4 * 0xFFFF << false;
    // The largest CSRC count gives 12 + 4 x 15 = 72 bytes, which is the whole datagram here.
    QTest::newRow("CC 15, header only") << rtp(1, 1, {}, 15) << Outcome::HeaderCoversAll << 72 << false;
    QTest::newRow("CC 15 + payload") << rtp(1, 1, "xyz", 15) << Outcome::Emitted << 72 << true;
}

void TestAudioReceiver::headerTable()
{
    QFETCH(QByteArray, datagram);
    QFETCH(Outcome, outcome);
    QFETCH(int, headerLength);
    QFETCH(bool, counted);
    if (headerLength >= 0)
        QCOMPARE(AudioReceiver::rtpHeaderLength(reinterpret_cast<const uchar *>(datagram.constData()),
                                                datagram.size()),
                 qsizetype(headerLength));
    // No codec and no keys are set, so the payload passes through in the clear and can be compared
    // with the datagram's own bytes after the header.
    AudioReceiver r;
    FrameSink sink;
    sink.attach(r);
    QCOMPARE(r.processPacket(datagram), outcome);
    QCOMPARE(r.counters().received, quint64(counted ? 1 : 0));
    if (outcome == Outcome::Emitted) {
        QCOMPARE(sink.count(), 1);
        QCOMPARE(sink.frames.first(), datagram.mid(headerLength));
        QCOMPARE(sink.timestamps.first(), quint32(1));
    } else {
        QCOMPARE(sink.count(), 0);
    }
}

// The expected number is the count of missing packets between two arrivals, modulo 65536: 10 then
// 15 lacks 11 to 14, and 65534 then 2 lacks 65535, 0 and 1. Gaps of 1 to 99 are logged; larger
// jumps, repeats and steps backwards are silent.
void TestAudioReceiver::sequenceLoss_data()
{
    QTest::addColumn<QList<int>>("sequence");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("65535 then 0") << QList<int>{65535, 0} << QStringList{};
    QTest::newRow("10 then 15") << QList<int>{10, 15} << QStringList{"packet loss: 4 packets (seq 10 -> 15)"};
    QTest::newRow("10 then 200") << QList<int>{10, 200} << QStringList{};
    QTest::newRow("10 then 9") << QList<int>{10, 9} << QStringList{};
    QTest::newRow("10 then 10") << QList<int>{10, 10} << QStringList{};
    QTest::newRow("gap of 99") << QList<int>{10, 110} << QStringList{"packet loss: 99 packets (seq 10 -> 110)"};
    QTest::newRow("gap of 100") << QList<int>{10, 111} << QStringList{};
    QTest::newRow("gap across the wrap") << QList<int>{65534, 2}
                                         << QStringList{"packet loss: 3 packets (seq 65534 -> 2)"};
    // Going back from 3 to 2 logs nothing but makes 2 the last sequence, so the following 4 is
    // reported as a gap of one. The receiver compares with the latest arrival, not with the
    // highest number seen.
    QTest::newRow("reordered") << QList<int>{1, 3, 2, 4}
                               << QStringList{"packet loss: 1 packets (seq 1 -> 3)",
                                              "packet loss: 1 packets (seq 2 -> 4)"};
}

void TestAudioReceiver::sequenceLoss()
{
    QFETCH(QList<int>, sequence);
    QFETCH(QStringList, lines);
    LogCapture log;
    AudioReceiver r;
    // Each packet gets a new timestamp, 352 further on, so the duplicate window cannot interfere,
    // not even in the row that repeats a sequence number.
    quint32 ts = 100;
    for (int seq : sequence)
        r.processPacket(rtp(quint16(seq), ts += 352, "payload"));
    QCOMPARE(log.matching(QStringLiteral("AudioReceiver: packet loss")),
             [&] {
                 // The table holds the lines without their common prefix. The complete lists are
                 // compared, so an extra or reordered loss line fails the row as well as a missing
                 // one.
                 QStringList l;
                 for (const QString &s : lines)
                     l << QStringLiteral("AudioReceiver: ") + s;
                 return l;
             }());
    QCOMPARE(r.counters().lastSequence, sequence.last());
}

// Duplicates are recognised by timestamp alone: the second packet has a new sequence number and a
// different payload, yet is dropped because 7000 was seen before.
void TestAudioReceiver::duplicateWindow()
{
    AudioReceiver r;
    FrameSink sink;
    sink.attach(r);
    QCOMPARE(r.processPacket(rtp(1, 7000, "first")), Outcome::Emitted);
    QCOMPARE(r.processPacket(rtp(2, 7000, "again")), Outcome::Duplicate);
    QCOMPARE(r.counters().deduped, quint64(1));
    // 255 further distinct timestamps keep 7000 inside the 256-entry window...
    for (int i = 1; i <= 255; ++i)
        QCOMPARE(r.processPacket(rtp(quint16(2 + i), 7000 + quint32(i), "x.")), Outcome::Emitted);
    QCOMPARE(r.processPacket(rtp(300, 7000, "still")), Outcome::Duplicate);
    // ...the 256th pushes it out and it is accepted again.
    QCOMPARE(r.processPacket(rtp(301, 9999, "x.")), Outcome::Emitted);
    // The duplicate of 7000 sent just before did not renew its place in the window. Had it done
    // so, 9999 would have pushed out 7001 instead and this packet would still be a duplicate.
    QCOMPARE(r.processPacket(rtp(302, 7000, "back")), Outcome::Emitted);
    QCOMPARE(r.counters().deduped, quint64(2));
    // A payload too short to use still enters the window.
    QCOMPARE(r.processPacket(rtp(303, 424242, "a")), Outcome::PayloadTooShort);
    QCOMPARE(r.processPacket(rtp(304, 424242, "full payload")), Outcome::Duplicate);
    // Duplicates and the one-byte payload count as received, which makes 262. Only the 258 packets
    // whose outcome was Emitted reach the sink.
    QCOMPARE(r.counters().received, quint64(1 + 1 + 255 + 1 + 1 + 1 + 1 + 1));
    QCOMPARE(sink.count(), 1 + 255 + 1 + 1);
}

void TestAudioReceiver::decryptsWholeBlocksLikePython()
{
    QRandomGenerator rng(4110);
    QList<QByteArray> plain;
    // The sizes lie on and around multiples of 16, the AES block size, where a mistake in
    // splitting whole blocks from the tail would show. Two bytes is the smallest payload the
    // receiver emits.
    for (int n : {2, 15, 16, 17, 20, 31, 32, 33, 100, 352, 1000})
        plain << randomBytes(rng, n);
    const QJsonObject result = runSender({{"mode", "encrypt"},
                                          {"key", QString::fromLatin1(m_key.toHex())},
                                          {"iv", QString::fromLatin1(m_iv.toHex())},
                                          {"payloads", hexList(plain)}});
    const QJsonArray cipher = result.value(QStringLiteral("list")).toArray();
    QCOMPARE(cipher.size(), plain.size());

    AudioReceiver r;
    FrameSink sink;
    sink.attach(r);
    r.setEncryptionKeys(m_key, m_iv);
    // Once a codec is configured, the receiver insists on valid keys, so a payload cannot slip
    // through in the clear for lack of them.
    r.configureCodec(2, 44100, 2, 352);
    for (int i = 0; i < plain.size(); ++i) {
        const QByteArray ct = QByteArray::fromHex(cipher[i].toString().toLatin1());
        // A 20-byte payload has one encrypted block and a clear tail of 4 bytes; a 32-byte one has
        // no tail, and the comparison is then between two empty arrays.
        const int tail = int(ct.size() % 16);
        // Python left the tail clear; whole blocks differ from the plaintext.
        QCOMPARE(ct.right(tail), plain[i].right(tail));
        if (ct.size() >= 16)
            QVERIFY(ct.left(16) != plain[i].left(16));
        // Sequence and timestamp both advance with i, so no payload is dropped as a duplicate and
        // the frames keep the order of the plaintexts.
        QCOMPARE(r.processPacket(rtp(quint16(i), quint32(1000 + i), ct)), Outcome::Emitted);
    }
    QCOMPARE(sink.frames, plain);
    // Payloads under one block go through unchanged and still count.
    QCOMPARE(r.counters().decrypted, quint64(plain.size()));
}

// Two conditions decide the outcome. Before configureCodec packets pass in the clear, even with a
// key of the wrong length. After it, key and IV must both be 16 bytes or packets are dropped. The
// last column is the expected encrypted= text in the log, which says "yes" as soon as a key was
// given, valid or not.
void TestAudioReceiver::keyRules_data()
{
    QTest::addColumn<bool>("configure");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("encrypted");
    const QByteArray k(16, 'k'), iv(16, 'i');
    QTest::newRow("not configured, no keys: clear") << false << QByteArray() << QByteArray() << Outcome::Emitted
                                                    << "no";
    QTest::newRow("not configured, 15-byte key: clear") << false << k.left(15) << iv << Outcome::Emitted << "yes";
    QTest::newRow("configured, no keys: dropped") << true << QByteArray() << QByteArray() << Outcome::NoValidKey
                                                  << "no";
    QTest::newRow("configured, 15-byte key: dropped") << true << k.left(15) << iv << Outcome::NoValidKey << "yes";
    QTest::newRow("configured, 17-byte key: dropped") << true << k + 'x' << iv << Outcome::NoValidKey << "yes";
    QTest::newRow("configured, empty IV: dropped") << true << k << QByteArray() << Outcome::NoValidKey << "yes";
    QTest::newRow("configured, valid: decrypted") << true << k << iv << Outcome::Emitted << "yes";
}

void TestAudioReceiver::keyRules()
{
    QFETCH(bool, configure);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);
    QFETCH(Outcome, outcome);
    QFETCH(QString, encrypted);
    LogCapture log;
    AudioReceiver r;
    FrameSink sink;
    sink.attach(r);
    // A default-constructed QByteArray is null, so the rows without keys skip the call altogether.
    // The empty-IV row still makes it, because its key is not null.
    if (!key.isNull() || !iv.isNull())
        r.setEncryptionKeys(key, iv);
    if (configure)
        r.configureCodec(8, 44100, 2, 480);
    // 40 bytes are two whole blocks and a tail of 8, which is why the valid-key row expects the
    // last 8 bytes to come out unchanged.
    const QByteArray payload(40, 'p');
    // Three packets separate what happens per packet from what happens once: the counters must
    // reach 3 while the log lines must appear a single time.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(r.processPacket(rtp(quint16(i), quint32(i), payload)), outcome);
    QCOMPARE(log.count(QStringLiteral("encrypted=") + encrypted), 1);
    const auto c = r.counters();
    if (outcome == Outcome::NoValidKey) {
        QCOMPARE(sink.count(), 0);
        QCOMPARE(c.droppedNoKey, quint64(3));
        QCOMPARE(log.count(QStringLiteral("AudioReceiver: stream key or IV is not 16 bytes")), 1);
    } else if (key.size() == 16 && iv.size() == 16) {
        QCOMPARE(c.decrypted, quint64(3));
        QVERIFY(sink.frames.first() != payload);
        QCOMPARE(sink.frames.first().right(8), payload.right(8));
    } else {
        QCOMPARE(c.decrypted, quint64(0));
        QCOMPARE(sink.frames, (QList<QByteArray>{payload, payload, payload}));
    }
}

void TestAudioReceiver::keyBytesNeverLogged()
{
    LogCapture log;
    {
        // The inner scope destroys the receiver before the log is read, so anything it writes on
        // the way out is searched too.
        AudioReceiver r;
        r.setEncryptionKeys(m_key, m_iv);
        r.configureCodec(8, 44100, 2, 480);
        r.processPacket(rtp(1, 1, QByteArray(64, 'q')));
        // A key of the wrong length takes the refusal path, whose messages must not show key bytes
        // either.
        r.setEncryptionKeys(m_key.left(15), m_iv);
        r.processPacket(rtp(2, 2, QByteArray(64, 'q')));
    }
    // Lower-casing matches the output of toHex, so a key printed in upper-case hex would be found
    // as well.
    const QString all = log.lines().join(QLatin1Char('\n')).toLower();
    QVERIFY(log.count(QStringLiteral("AudioReceiver: encryption keys set (key=16 bytes, iv=16 bytes)")) == 1);
    for (const QByteArray &secret : {m_key, m_iv}) {
        QVERIFY(!all.contains(QString::fromLatin1(secret.left(4).toHex())));
        // Two bytes are enough to catch a shortened print: the search is for "0011" from the key
        // and "0f0e" from the IV. New log text containing those digits for another reason would
        // fail here.
        QVERIFY(!all.contains(QString::fromLatin1(secret.left(2).toHex())));
    }
}

void TestAudioReceiver::cipherFailureDropsAndCounts()
{
    // Demanding FIPS-approved implementations that are not installed makes
    // every cipher fetch fail: a real failure of the crypto context.
    AudioReceiver r;
    FrameSink sink;
    sink.attach(r);
    r.setEncryptionKeys(m_key, m_iv);
    r.configureCodec(8, 44100, 2, 480);
    // A null library context means OpenSSL's default one, so the setting affects the whole
    // process. Keys and codec are set beforehand, which leaves the packet itself as the step that
    // meets the failure.
    QVERIFY(EVP_set_default_properties(nullptr, "fips=yes") == 1);
    const Outcome failed = r.processPacket(rtp(1, 1, QByteArray(48, 'c')));
    // The outcome is stored and checked only after this call, because a failing QCOMPARE returns
    // from the function and would leave the demand in force for later tests.
    QVERIFY(EVP_set_default_properties(nullptr, "") == 1);
    QCOMPARE(failed, Outcome::DecryptFailed);
    QCOMPARE(sink.count(), 0);
    QCOMPARE(r.counters().decryptFailures, quint64(1));
    QCOMPARE(r.counters().decrypted, quint64(0));
    // The next packet decrypts again.
    QCOMPARE(r.processPacket(rtp(2, 2, QByteArray(48, 'c'))), Outcome::Emitted);
    QCOMPARE(r.counters().decrypted, quint64(1));
}

void TestAudioReceiver::statsEvery500th()
{
    LogCapture log;
    AudioReceiver r;
    QList<QList<quint64>> stats;
    connect(&r, &AudioReceiver::statsUpdated, this,
            [&stats](uint64_t a, uint64_t b, uint64_t c) { stats.append({a, b, c}); }, Qt::DirectConnection);
    // The 500th packet has i = 499 and so takes timestamp 498 again; the 1000th has i = 999 and
    // repeats 998.
    for (int i = 0; i < 1000; ++i) {
        // Every 10th packet repeats the previous timestamp: counted, not emitted.
        const quint32 ts = quint32(i % 10 == 9 ? i - 1 : i);
        r.processPacket(rtp(quint16(i), ts, "payload"));
    }
    // The 500th and 1000th received packets are duplicates: no statistics
    // line comes from them.
    QCOMPARE(stats.size(), 0);
    // This is the 1001st received packet. It is emitted, but 1001 is not a multiple of 500, so a
    // statistics line missed on a duplicate is not made up for later.
    r.processPacket(rtp(1000, 5000, "payload"));
    QCOMPARE(stats.size(), 0);
    AudioReceiver plain;
    connect(&plain, &AudioReceiver::statsUpdated, this,
            [&stats](uint64_t a, uint64_t b, uint64_t c) { stats.append({a, b, c}); }, Qt::DirectConnection);
    for (int i = 0; i < 1000; ++i)
        plain.processPacket(rtp(quint16(i), quint32(i), "payload"));
    // The values are received, deduplicated and decrypted, in that order. Without duplicates, both
    // multiples of 500 report.
    QCOMPARE(stats, (QList<QList<quint64>>{{500, 0, 0}, {1000, 0, 0}}));
    QCOMPARE(log.count(QStringLiteral("AudioReceiver: stats: received=500 dedup=0 decrypted=0")), 1);
}

void TestAudioReceiver::queueEvictsOldestAtTheBound()
{
    LogCapture log;
    AudioReceiver r;
    // Port 0 lets bind choose free ports, so tests do not collide with ports in use. The bind call
    // has to come before start, which refuses a data port of 0.
    r.setPorts(0, 0);
    r.bind();
    FrameSink sink;
    sink.attach(r);
    // Nothing drains the queue until start: the 501st datagram evicts the first.
    for (int i = 1; i <= 501; ++i)
        r.enqueueDatagram(rtp(quint16(i), quint32(i), "payload"));
    QCOMPARE(r.queuedCount(), 500);
    QCOMPARE(r.counters().droppedFromQueue, quint64(1));
    r.start();
    QTRY_COMPARE_WITH_TIMEOUT(sink.count(), 500, 5000);
    {
        QMutexLocker lock(&sink.mutex);
        // Timestamps equal the loop index, so a first value of 2 and a last of 501 show that the
        // oldest entry was lost, not the newest. The lock is needed because the process thread is
        // still running.
        QCOMPARE(sink.timestamps.first(), quint32(2));
        QCOMPARE(sink.timestamps.last(), quint32(501));
    }
    r.stop();
    QCOMPARE(log.count(QStringLiteral("AudioReceiver: stopped (dropped 1 packets from full queue)")), 1);
}

void TestAudioReceiver::udpStreamFromScriptedSender()
{
    LogCapture log;
    AudioReceiver r;
    r.setPorts(0, 0);
    r.bind();
    QVERIFY(r.dataPort() != 0);
    QVERIFY(r.controlPort() != 0);
    FrameSink sink;
    sink.attach(r);
    // Without a sender address, datagrams from the socket would be dropped, as
    // otherSendersAreDropped shows.
    r.setSenderAddress(QHostAddress::LocalHost);
    r.setEncryptionKeys(m_key, m_iv);
    r.configureCodec(2, 44100, 2, 352);
    r.start();

    QRandomGenerator rng(99);
    QList<QByteArray> plain;
    // Lengths run from 100 to 373 in steps of 7, so the clear tail varies from packet to packet.
    for (int i = 0; i < 40; ++i)
        plain << randomBytes(rng, 100 + i * 7);
    // Every packet twice, sequence numbers 65530.. across the wrap, two left
    // out, CSRCs and an extension header on every packet.
    const QJsonObject sent = runSender({{"mode", "send"},
                                        {"port", int(r.dataPort())},
                                        {"key", QString::fromLatin1(m_key.toHex())},
                                        {"iv", QString::fromLatin1(m_iv.toHex())},
                                        {"payloads", hexList(plain)},
                                        {"seq", 65530},
                                        {"timestamp", 1000},
                                        {"timestamp_step", 352},
                                        {"repeat", 2},
                                        {"skip", QJsonArray{65535, 4}},
                                        {"csrc_count", 2},
                                        {"extension_words", 3},
                                        {"interval_ms", 1}});
    // 38 of the 40 payloads are sent, each twice, making 76 datagrams: 38 to emit and 38 to drop
    // as duplicates.
    QCOMPARE(sent.value(QStringLiteral("sent")).toInt(), 2 * (40 - 2));
    QTRY_COMPARE_WITH_TIMEOUT(sink.count(), 38, 5000);
    // The last repeat can arrive after the last frame, so the duplicates need a wait of their own.
    QTRY_COMPARE_WITH_TIMEOUT(r.counters().deduped, quint64(38), 5000);
    QList<QByteArray> expected = plain;
    // Counting from 65530, index 5 is 65535 and index 10 wraps to 4. The higher index goes first,
    // since removing 5 first would move the other payload to index 9.
    expected.removeAt(10); // seq 4
    expected.removeAt(5);  // seq 65535
    {
        QMutexLocker lock(&sink.mutex);
        QCOMPARE(sink.frames, expected);
        QCOMPARE(sink.timestamps.first(), quint32(1000));
    }
    // Each skipped number gives one loss line, the first across the wrap. The repeats add none,
    // because an equal sequence number is silent.
    QCOMPARE(log.count(QStringLiteral("AudioReceiver: packet loss: 1 packets (seq 65534 -> 0)")), 1);
    QCOMPARE(log.count(QStringLiteral("AudioReceiver: packet loss: 1 packets (seq 3 -> 5)")), 1);
    QCOMPARE(log.count(QStringLiteral("AudioReceiver: first RTP packet: size=")), 1);
    QCOMPARE(log.count(QStringLiteral("PT=96 M=1 SSRC=0x1234ABCD seq=65530 ts=1000")), 1);
    r.stop();
}

void TestAudioReceiver::otherSendersAreDropped()
{
    LogCapture log;
    AudioReceiver r;
    r.setPorts(0, 0);
    r.bind();
    FrameSink sink;
    sink.attach(r);
    r.configureCodec(2, 44100, 2, 352);
    r.setEncryptionKeys(m_key, m_iv);
    r.start();
    const QJsonObject job{{"mode", "send"},
                          {"port", int(r.dataPort())},
                          {"key", QString::fromLatin1(m_key.toHex())},
                          {"iv", QString::fromLatin1(m_iv.toHex())},
                          {"payloads", hexList({QByteArray(64, 'a'), QByteArray(64, 'b'), QByteArray(64, 'c')})}};
    // No sender known yet: nothing is taken.
    runSender(job);
    // Waiting for all three drops before the sender address changes keeps a late datagram from
    // being judged by the next address.
    QTRY_COMPARE_WITH_TIMEOUT(r.counters().droppedForeign, quint64(3), 5000);
    QCOMPARE(log.count(QStringLiteral("AudioReceiver: no sender address set")), 1);
    // Another address set up the stream.
    r.setSenderAddress(QHostAddress(QStringLiteral("127.0.0.2")));
    runSender(job);
    QTRY_COMPARE_WITH_TIMEOUT(r.counters().droppedForeign, quint64(6), 5000);
    QCOMPARE(log.count(QStringLiteral("AudioReceiver: dropping datagrams from 127.0.0.1")), 1);
    // Datagrams from other senders are refused before they count as received.
    QCOMPARE(r.counters().received, quint64(0));
    // The stream's own sender gets through, also when named as IPv6-mapped.
    r.setSenderAddress(QHostAddress(QStringLiteral("::ffff:127.0.0.1")));
    QJsonObject again = job;
    // New timestamps keep the duplicate window from having any say in this step.
    again.insert(QStringLiteral("timestamp"), 90000);
    runSender(again);
    QTRY_COMPARE_WITH_TIMEOUT(sink.count(), 3, 5000);
    QCOMPARE(r.counters().droppedForeign, quint64(6));
    r.stop();
}

void TestAudioReceiver::lifecycle()
{
    LogCapture log;
    AudioReceiver r;
    r.setPorts(0, 0);
    r.bind();
    const quint16 data = r.dataPort(), control = r.controlPort();
    r.setSenderAddress(QHostAddress::LocalHost);
    r.configureCodec(2, 44100, 2, 352);
    FrameSink sink;
    sink.attach(r);
    r.start();
    // The second start must have no effect: one thread start is logged here, and one exit after
    // stop.
    r.start();
    QVERIFY(r.isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("AudioReceiver: process thread started")), 1, 3000);
    r.stop();
    QVERIFY(!r.isRunning());
    QCOMPARE(log.count(QStringLiteral("AudioReceiver: process thread exiting")), 1);
    log.clear();
    // Stopping a stopped receiver does nothing and logs nothing.
    r.stop();
    QCOMPARE(log.lines().size(), 0);

    // Pre-bound ports survive stop; datagrams that arrive meanwhile wait.
    QCOMPARE(r.dataPort(), data);
    QJsonObject job{{"mode", "send"}, {"port", int(data)}, {"payloads", hexList({"aaaa", "bbbb"})}, {"seq", 10}};
    // With a codec configured, packets are dropped unless keys of 16 bytes are set. Their values
    // do not matter here: the 4-byte payloads are shorter than one block and pass unchanged.
    r.setEncryptionKeys(QByteArray(16, 'k'), QByteArray(16, 'v'));
    runSender(job);
    r.start();
    QTRY_COMPARE_WITH_TIMEOUT(sink.count(), 2, 5000);

    // reset: stopped, keys, sender and counters cleared, ports and codec kept.
    r.reset();
    QVERIFY(!r.isRunning());
    QCOMPARE(r.dataPort(), data);
    QCOMPARE(r.controlPort(), control);
    QCOMPARE(r.counters().received, quint64(0));
    // -1 stands for no packet seen yet; 0 could not, as it is a valid sequence number.
    QCOMPARE(r.counters().lastSequence, -1);
    QVERIFY(r.senderAddress().isNull());
    log.clear();
    // reset cleared the sender and the keys, so both are set again before start; otherwise the
    // datagrams would be dropped.
    r.setSenderAddress(QHostAddress::LocalHost);
    r.setEncryptionKeys(QByteArray(16, 'k'), QByteArray(16, 'v'));
    r.start();
    job.insert(QStringLiteral("seq"), 500);
    runSender(job);
    // The sink was not reset, so its count adds the two new frames to the earlier two.
    QTRY_COMPARE_WITH_TIMEOUT(sink.count(), 4, 5000);
    QCOMPARE(log.count(QStringLiteral("AudioReceiver: first RTP packet")), 1);
    QCOMPARE(log.count(QStringLiteral("packet loss")), 0);
    r.stop();
}

void TestAudioReceiver::bindFallsBackWhenPortsAreTaken()
{
    // Sockets that do not share their port make ours fall back.
    QUdpSocket a, b;
    // The exclusive bind on port 0 takes a free port and keeps it occupied as long as the socket
    // lives, so both sockets must outlive the receiver's bind.
    QVERIFY(a.bind(QHostAddress::Any, 0, QAbstractSocket::DontShareAddress));
    QVERIFY(b.bind(QHostAddress::Any, 0, QAbstractSocket::DontShareAddress));
    LogCapture log;
    AudioReceiver r;
    r.setPorts(a.localPort(), b.localPort());
    r.bind();
    // Data and control port are both taken, and each has to end up on a different, non-zero port.
    QVERIFY(r.dataPort() != 0 && r.dataPort() != a.localPort());
    QVERIFY(r.controlPort() != 0 && r.controlPort() != b.localPort());
    QCOMPARE(log.count(QStringLiteral("AudioReceiver::bind: control port %1 busy, trying ephemeral").arg(b.localPort())), 1);
    QCOMPARE(log.count(QStringLiteral("AudioReceiver::bind: data=%1 control=%2").arg(r.dataPort()).arg(r.controlPort())), 1);
}

void TestAudioReceiver::startFailures()
{
    {
        AudioReceiver r;
        // Without a call to bind, the data port is still 0 when start runs, and start reports that
        // instead of choosing a port.
        r.setPorts(0, 0);
        QSignalSpy errors(&r, &AudioReceiver::receiverError);
        r.start();
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().first().toString(), QStringLiteral("AudioReceiver: data port not set"));
        QVERIFY(!r.isRunning());
    }
    {
        QUdpSocket blocker;
        QVERIFY(blocker.bind(QHostAddress::Any, 0, QAbstractSocket::DontShareAddress));
        AudioReceiver r;
        // Unlike bind, start does not fall back to another port when the requested one is taken;
        // it reports the error.
        r.setPorts(blocker.localPort(), 0);
        QSignalSpy errors(&r, &AudioReceiver::receiverError);
        r.start();
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.first().first().toString().startsWith(
            QStringLiteral("Failed to bind audio data socket on port %1: ").arg(blocker.localPort())));
        r.start(); // still marked running: nothing happens until stop
        QCOMPARE(errors.size(), 1);
        // stop clears the running mark that the failed start left behind.
        r.stop();
    }
    {
        // Without a pre-bound socket start binds its own and listens.
        QUdpSocket probe;
        // The probe only finds a free port number, since start needs a real one. It is closed
        // before start, which would otherwise fail as in the block above.
        QVERIFY(probe.bind(QHostAddress::LocalHost, 0));
        const quint16 port = probe.localPort();
        probe.close();
        AudioReceiver r;
        r.setPorts(port, 0);
        r.setSenderAddress(QHostAddress::LocalHost);
        FrameSink sink;
        sink.attach(r);
        r.start();
        QVERIFY(r.isRunning());
        QCOMPARE(r.dataPort(), port);
        // No codec is configured, so the payload is accepted in the clear without keys.
        runSender({{"mode", "send"}, {"port", int(port)}, {"payloads", hexList({"abcdef"})}});
        QTRY_COMPARE_WITH_TIMEOUT(sink.count(), 1, 5000);
        r.stop();
    }
}

// The .moc include that follows is needed because the Q_OBJECT class is defined in this .cpp: the
// generated code must be compiled where the class is visible.
VELMARINTH_TEST_MAIN_CORE(TestAudioReceiver)
#include "tst_audio_receiver.moc"
