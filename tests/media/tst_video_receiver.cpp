// The mirroring video receiver against the scripted Python sender on
// loopback: a table of framing cases (one sender script each), binding and
// its fallback, stop and restart, the accept back-off, and whole H.264 clips
// made by ffmpeg at 320x240, 1920x1080, 1170x2532 and with a resolution
// change, checked unit by unit by the sender's own reading of the clip and
// by ffprobe.

#include "media/VideoReceiver.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/TestMain.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

using namespace velmarinth;
using namespace velmarinth::media;
using namespace velmarinth::test;

namespace {

// A receiver on an ephemeral port with everything it emits recorded.
struct Rx {
    // Declared first and therefore destroyed last, after the fields its handlers write to.
    std::unique_ptr<VideoReceiver> rx;
    UnitCollector units;
    // Guards the lists and the counter below, but not units. It is mutable so that the const
    // getters can lock it.
    mutable QMutex mutex;
    QList<QSize> resolutions;
    QStringList connected;
    int disconnected = 0;
    QStringList errors;

    explicit Rx(int readTimeoutMs = VideoReceiver::kDefaultReadTimeoutMs, quint16 port = 0)
    {
        rx = std::make_unique<VideoReceiver>(port);
        rx->setReadTimeoutMs(readTimeoutMs);
        VideoReceiver *r = rx.get();
        // The handlers are connected directly, so they run on the emitting thread and record at
        // once, whether or not the test thread is handling events. That is why the fields they
        // share with the test need the mutex.
        QObject::connect(r, &VideoReceiver::nalDataReady, r,
                         [this](const QByteArray &data, bool idr) { units.add(data, idr); }, Qt::DirectConnection);
        QObject::connect(r, &VideoReceiver::resolutionChanged, r,
                         [this](int w, int h) { QMutexLocker l(&mutex); resolutions.append(QSize(w, h)); },
                         Qt::DirectConnection);
        QObject::connect(r, &VideoReceiver::clientConnected, r,
                         [this](const QString &a) { QMutexLocker l(&mutex); connected.append(a); },
                         Qt::DirectConnection);
        QObject::connect(r, &VideoReceiver::clientDisconnected, r,
                         [this] { QMutexLocker l(&mutex); ++disconnected; }, Qt::DirectConnection);
        QObject::connect(r, &VideoReceiver::errorOccurred, r,
                         [this](const QString &e) { QMutexLocker l(&mutex); errors.append(e); }, Qt::DirectConnection);
    }
    // Stops the receiver while the recording fields still exist; by the time rx itself is
    // destroyed they are gone.
    ~Rx() { rx->stop(); }

    // Binds before starting, so port() is valid as soon as this returns true and a sender script
    // can be built from it. It can be called again after rx->stop().
    bool start()
    {
        if (!rx->bind())
            return false;
        rx->start();
        return true;
    }
    quint16 port() const { return rx->localPort(); }
    // The getters return copies made under the lock, so a caller can go through a list while the
    // receiver adds to the original.
    QList<QSize> resolutionList() const { QMutexLocker l(&mutex); return resolutions; }
    QStringList connectedList() const { QMutexLocker l(&mutex); return connected; }
    int disconnects() const { QMutexLocker l(&mutex); return disconnected; }
};

// Scripts travel as JSON, which has no type for raw bytes, so keys and payloads are written as
// hex.
QString hexOf(const QByteArray &b)
{
    return QString::fromLatin1(b.toHex());
}

QJsonArray hexList(const QList<QByteArray> &list)
{
    QJsonArray a;
    for (const QByteArray &b : list)
        a.append(hexOf(b));
    return a;
}

// Builds one script entry: op("sleep", {{"ms", 350}}) gives {"op": "sleep", "ms": 350}. The name
// is inserted last and would replace an "op" already in fields.
QJsonObject op(const char *name, QJsonObject fields = {})
{
    fields.insert("op", QLatin1String(name));
    return fields;
}

// Big-endian length prefix as it stands before a NAL unit in a payload: 300 is 0x12C and gives 00
// 00 01 2C.
QByteArray be32(quint32 v)
{
    QByteArray b(4, 0);
    b[0] = char(v >> 24);
    b[1] = char(v >> 16);
    b[2] = char(v >> 8);
    b[3] = char(v);
    return b;
}

// A step taken when the sender prints a mark and waits for a line.
struct Step {
    // Must equal the name the sender prints; framing() compares them, so steps have to be listed
    // in script order.
    QString mark;
    // Polled until true before the action runs, so that the receiver has dealt with what was sent
    // before the mark.
    std::function<bool(Rx &, const LogCapture &)> ready;
    // Runs on the test thread while the sender is held at its wait_line; the script goes on after
    // it returns.
    std::function<void(Rx &)> action;
};

// One row of the framing table: what the sender does, how framing() sets up the receiver, and what
// must come out. The defaults describe a case with one accepted connection, keys and sender
// address set beforehand, and no steps.
struct FramingCase {
    QJsonArray script;
    // Annex-B bytes and IDR flag of each expected unit, in order.
    QList<QPair<QByteArray, bool>> units;
    QStringList logs;   // each must appear
    QStringList absent; // none may appear
    QList<bool> closed; // values of the sender's expect_closed events, in order
    QList<QSize> resolutions;
    // Counts clientConnected signals. A refused connection gives none, so it is not included.
    int connections = 1;
    int timeoutMs = VideoReceiver::kDefaultReadTimeoutMs;
    // When false, framing() sets no keys and a step has to deliver them.
    bool keys = true;
    // When false, no stream sender is set beforehand, so connections are refused until a step sets
    // one.
    bool sender = true;
    // Skips both the check of the sender's error output and the comparison with closed.
    bool allowSenderError = false;
    // Packets counted since the latest connection began; -1 skips the check.
    qint64 lastConnectionPackets = -1;
    QList<Step> steps;
};

} // namespace

class TestVideoReceiver : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Units of the small clip: six frames with an IDR at 0 and 3, which the cases address by
    // index.
    ClipUnits m_clip;
    QByteArray m_rawKey = QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    quint64 m_streamId = 0x8000000000001234ull; // above 2^63: written as an unsigned decimal
    // The second pair comes from the same raw key with another stream id, for the case that
    // replaces keys.
    QByteArray m_key, m_iv, m_key2, m_iv2;
    QMap<QString, TestClip> m_clips;

    // With a source given, the sender connects from that local address, which lets a case pose as
    // another host.
    QJsonObject connectTo(quint16 port, const QString &source = {})
    {
        QJsonObject o {{"port", int(port)}};
        if (!source.isEmpty())
            o.insert("source", source);
        return op("connect", o);
    }
    QJsonObject keys(const QByteArray &key, const QByteArray &iv)
    {
        return op("keys", {{"key", hexOf(key)}, {"iv", hexOf(iv)}});
    }
    QJsonObject keys() { return keys(m_key, m_iv); }
    // Width and height are doubles because the packet header carries them as floats; one case
    // sends fractions on purpose.
    QJsonObject codec(double w = 320, double h = 240)
    {
        return op("codec", {{"sps", hexOf(m_clip.sps)}, {"pps", hexOf(m_clip.pps)}, {"width", w}, {"height", h}});
    }
    // Sends the given bytes in place of a record made from the clip's SPS and PPS, for malformed
    // or foreign records.
    QJsonObject codecPayload(const QByteArray &payload, double w, double h)
    {
        return op("codec", {{"payload", hexOf(payload)}, {"width", w}, {"height", h}});
    }
    // Sends unit au of the small clip. A caller's "idr" is kept, but "units" is overwritten, so a
    // case with NAL units of its own calls op("video") directly.
    QJsonObject video(int au, QJsonObject extra = {})
    {
        extra.insert("units", hexList(m_clip.units[au].nals));
        if (!extra.contains("idr"))
            extra.insert("idr", m_clip.units[au].idr);
        return op("video", extra);
    }
    // Sends a packet of the given type with size payload bytes; extra can override what the header
    // declares, as with "declared_size".
    QJsonObject packet(int type, int size, QJsonObject extra = {})
    {
        extra.insert("type", type);
        extra.insert("size", size);
        return op("packet", extra);
    }
    static QJsonObject sleepMs(int ms) { return op("sleep", {{"ms", ms}}); }
    // The sender reports whether the connection was closed within ms. A case that expects false
    // thereby proves the connection stayed open that long.
    static QJsonObject expectClosed(int ms) { return op("expect_closed", {{"within_ms", ms}}); }
    static QJsonObject mark(const char *name) { return op("mark", {{"name", QLatin1String(name)}}); }

    // Expected output for a packet flagged as IDR: the current SPS and PPS come first, so a
    // decoder can start at this unit.
    QByteArray idrOut(int au) const
    {
        return toAnnexB(QList<QByteArray> {m_clip.sps, m_clip.pps} + m_clip.units[au].nals);
    }
    // Expected output without parameter sets, for ordinary units and for an IDR that is sent
    // before any were accepted.
    QByteArray plainOut(int au) const { return toAnnexB(m_clip.units[au].nals); }

    // Caches by name alone: a second call with the same name returns the first clip and ignores
    // the other arguments. An empty result from a failed attempt is kept too.
    TestClip clip(const QString &name, int w, int h, int frames, int gop = 5)
    {
        if (!m_clips.contains(name))
            m_clips.insert(name, makeClip(m_dir.path(), name, w, h, frames, {}, gop));
        return m_clips.value(name);
    }

    // Reads m_clip and the derived keys, so it is of use after initTestCase() has filled them.
    FramingCase buildCase(const QString &name, quint16 port);

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.*.debug=true"));
        // Six frames with a GOP of 3 put the IDR units at 0 and 3; the check below pins this down
        // because the cases depend on it.
        const TestClip small = clip("small", 320, 240, 6, 3);
        QVERIFY(!small.path.isEmpty());
        m_clip = parseClip(small.path);
        QCOMPARE(m_clip.units.size(), 6);
        QVERIFY(m_clip.units[0].idr && !m_clip.units[1].idr && m_clip.units[3].idr);
        QVERIFY(deriveKeys(m_streamId, m_rawKey, &m_key, &m_iv));
        QVERIFY(deriveKeys(42, m_rawKey, &m_key2, &m_iv2));
    }

    void framing_data()
    {
        // The row name doubles as the key into buildCase(), so a new name here needs a branch with
        // exactly the same spelling there.
        QTest::addColumn<QString>("name");
        for (const char *name :
             {"basics", "zero-size payloads", "payload at the size limit", "payload one byte over the limit",
              "hvc1 codec packet", "avcC without a PPS", "header resolution fallback", "packets before keys",
              "forbidden bit", "zero unit length", "silent periods with packets between", "partial header over a time-out",
              "quiet period inside a payload", "close after a time-out", "drop and reconnect",
              "connection from another address", "streams not set up", "streams move to another sender",
              "other packet types", "keys replaced mid-stream"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void framing()
    {
        QFETCH(QString, name);
        LogCapture log;
        // The read time-out is needed before the receiver exists, while the script needs the port
        // known after binding. The case is therefore built twice, and the script of this first
        // build is thrown away.
        FramingCase c = buildCase(name, 0); // for its settings
        Rx r(c.timeoutMs);
        QVERIFY(r.start());
        c = buildCase(name, r.port());
        // The receiver is already listening here, but the sender process has not started, so
        // neither setting races with a connection.
        if (c.sender)
            r.rx->setStreamSender(QHostAddress(QStringLiteral("127.0.0.1")));
        if (c.keys)
            r.rx->setDecryptionKeys(reinterpret_cast<const std::uint8_t *>(m_key.constData()),
                                    reinterpret_cast<const std::uint8_t *>(m_iv.constData()));

        SenderProcess sender(c.script);
        // For each step: the sender prints its mark and stops, the receiver catches up, the action
        // runs, and the line sent lets the script go on.
        for (const Step &step : std::as_const(c.steps)) {
            const QJsonObject m = sender.waitEvent("mark");
            QCOMPARE(m.value("name").toString(), step.mark);
            QVERIFY2(spinUntil([&] { return step.ready(r, log); }), qPrintable(log.lines().join('\n')));
            step.action(r);
            sender.sendLine();
        }
        QVERIFY2(sender.waitDone(60000), qPrintable(sender.errors()));
        if (!c.allowSenderError)
            QVERIFY2(sender.errors().trimmed().isEmpty(), qPrintable(sender.errors()));

        // The expect_closed results in script order, so {true, false} means the first connection
        // was closed and the later one stayed open.
        QList<bool> closed;
        for (const QJsonObject &e : sender.events())
            if (e.value("event").toString() == QLatin1String("closed"))
                closed.append(e.value("value").toBool());
        if (!c.allowSenderError)
            QCOMPARE(closed, c.closed);

        // Tests >= so that a surplus unit ends the wait at once and is then reported by the exact
        // comparison below.
        QVERIFY2(spinUntil([&] { return r.units.size() >= c.units.size(); }), qPrintable(log.lines().join('\n')));
        // Lines are waited for, since the receiver can still be logging the end of a connection
        // after the sender process has finished.
        for (const QString &line : std::as_const(c.logs))
            QVERIFY2(waitForLog(log, line, 5000), qPrintable(QStringLiteral("missing log: ") + line + "\n" + log.lines().join('\n')));
        // Leaves time for units beyond the expected number; without it they could arrive after the
        // comparison.
        spin(50);
        const auto units = r.units.units();
        QCOMPARE(units.size(), c.units.size());
        for (int i = 0; i < units.size(); ++i) {
            QCOMPARE(units[i].second, c.units[i].second);
            QCOMPARE(units[i].first.toHex(), c.units[i].first.toHex());
        }
        for (const QString &line : std::as_const(c.absent))
            QVERIFY2(!logContains(log, line), qPrintable(QStringLiteral("unexpected log: ") + line));
        QCOMPARE(r.resolutionList(), c.resolutions);
        QCOMPARE(r.connectedList().size(), c.connections);
        // The receiver listens on an IPv6 socket that takes IPv4 clients too, so their addresses
        // appear in the mapped ::ffff: form.
        for (const QString &address : r.connectedList())
            QCOMPARE(address, QStringLiteral("::ffff:127.0.0.1"));
        if (c.lastConnectionPackets >= 0)
            QCOMPARE(qint64(r.rx->statistics().packets), c.lastConnectionPackets);
        // Keys never reach the log.
        const QString all = log.lines().join('\n');
        QVERIFY(!all.contains(hexOf(m_key), Qt::CaseInsensitive));
        QVERIFY(!all.contains(hexOf(m_iv), Qt::CaseInsensitive));
    }

    void bindFallsBackToAFreePort()
    {
        // Take a port with a listening socket of our own.
        const int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
        QVERIFY(blocker >= 0);
        sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        // The port is left at 0, so the system picks a free one; getsockname() below reads it
        // back.
        a.sin6_addr = in6addr_any;
        QCOMPARE(::bind(blocker, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // A port with a listening socket is refused to a second one even under SO_REUSEADDR, which
        // makes the conflict certain.
        QCOMPARE(::listen(blocker, 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(blocker, reinterpret_cast<sockaddr *>(&a), &len);
        const quint16 taken = ntohs(a.sin6_port);

        LogCapture log;
        VideoReceiver rx(taken);
        // The constructor just stores the wish; there is no port until bind().
        QCOMPARE(rx.localPort(), quint16(0));
        QVERIFY(rx.bind());
        QVERIFY(rx.localPort() != 0);
        QVERIFY(rx.localPort() != taken);
        QVERIFY(logContains(log, QStringLiteral("Port %1 in use, trying ephemeral").arg(taken)));
        QVERIFY(logContains(log, QStringLiteral("Video receiver pre-bound on TCP port %1").arg(rx.localPort())));
        QVERIFY(rx.bind()); // bound already: nothing changes
        QCOMPARE(log.count("pre-bound"), 1);
        ::close(blocker);

        // The port of a receiver that bound it is free again after stop.
        const quint16 own = rx.localPort();
        rx.stop();
        VideoReceiver again(own);
        QVERIFY(again.bind());
        QCOMPARE(again.localPort(), own);
    }

    void stopWakesBlockedCallsAndRestarts()
    {
        LogCapture log;
        Rx r;
        r.rx->setStreamSender(QHostAddress("127.0.0.1"));
        r.rx->setDecryptionKeys(reinterpret_cast<const std::uint8_t *>(m_key.constData()),
                                reinterpret_cast<const std::uint8_t *>(m_iv.constData()));
        // Blocked in accept.
        QVERIFY(r.start());
        // Without this wait stop() could run before the worker reaches accept, and the blocked
        // call would not be tested.
        QVERIFY(waitForLog(log, "Video receiver listening on TCP port"));
        QElapsedTimer t;
        t.start();
        r.rx->stop();
        QVERIFY(t.elapsed() < 2000);

        // Blocked in a receive with a 30 s time-out.
        QVERIFY(r.start());
        // The long expectClosed keeps the sender's end open, so it is the receiver that has to end
        // the connection.
        SenderProcess sender(QJsonArray {connectTo(r.port()), keys(), codec(), video(0), expectClosed(10000)});
        // One received unit shows that the connection was accepted and its packets read; with
        // nothing more sent, the worker goes back to waiting for data.
        QVERIFY(spinUntil([&] { return r.units.size() == 1; }));
        t.restart();
        r.rx->stop();
        QVERIFY(t.elapsed() < 2000);
        QVERIFY(sender.waitDone());
        // True means the sender saw the connection close within its 10 s.
        QCOMPARE(sender.events().at(1).value("value").toBool(), true);
        QVERIFY(!logContains(log, "did not exit in time"));
        // The first stop had no client and adds nothing; the second ended one connection.
        QCOMPARE(r.disconnects(), 1);

        // Started again: a new listening socket, the keystream and the
        // parameter sets carry on.
        QVERIFY(r.start());
        // The log spans the whole test, so the third start is the third "listening" line.
        QVERIFY(spinUntil([&] { return r.port() != 0 && log.count("Video receiver listening") == 3; }));
        // A new session brings new keys (the sender starts its keystream again).
        r.rx->setDecryptionKeys(reinterpret_cast<const std::uint8_t *>(m_key.constData()),
                                reinterpret_cast<const std::uint8_t *>(m_iv.constData()));
        SenderProcess again(QJsonArray {connectTo(r.port()), keys(), codec(), video(0), expectClosed(300)});
        QVERIFY(again.waitDone());
        // The collector still holds the unit from before the restart, so the new one is the
        // second.
        QVERIFY(spinUntil([&] { return r.units.size() == 2; }));
        QCOMPARE(r.units.units().at(1).first, idrOut(0));
    }

    void dropWithoutClientDoesNothing()
    {
        LogCapture log;
        Rx r;
        QVERIFY(r.start());
        r.rx->dropCurrentClient();
        r.rx->clearStreamSender();
        QVERIFY(!logContains(log, "Ending"));
    }

    void acceptFailuresBackOff()
    {
        LogCapture log;
        Rx r;
        r.rx->setStreamSender(QHostAddress("127.0.0.1"));
        r.rx->setDecryptionKeys(reinterpret_cast<const std::uint8_t *>(m_key.constData()),
                                reinterpret_cast<const std::uint8_t *>(m_iv.constData()));
        // Binds without starting: the socket already listens, so the system completes the
        // connection although nobody accepts it yet.
        QVERIFY(r.rx->bind());
        // The connection waits in the listening socket's backlog.
        SenderProcess sender(QJsonArray {connectTo(r.port()), mark("connected"), op("wait_line"), keys(), codec(),
                                         video(0), expectClosed(300)});
        // The connection must be in the backlog, and the sender process running, before the
        // descriptors run out, because both need some.
        QCOMPARE(sender.waitEvent("mark").value("name").toString(), QStringLiteral("connected"));

        // Use up this process's descriptors but one, which the worker
        // thread's event dispatcher takes when it starts: every accept then
        // fails with EMFILE (accept takes its descriptor number on entry).
        rlimit saved {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit tight = saved;
        // Lowers the soft limit alone, which keeps the loop below short. The hard limit stays as
        // it was, so the saved value can be put back.
        tight.rlim_cur = 256;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        QList<int> fillers;
        // Opens descriptors until open() fails, which is the point where the process has none
        // left.
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            fillers.append(fd);
        }
        ::close(fillers.takeLast());
        r.rx->start();
        // If the delay keeps doubling from 10 ms, failures fall at about 0, 10, 30, 70, 150, 310
        // and 630 ms: seven within this sleep, inside the range of 2 to 10 checked below.
        QTest::qSleep(700);
        const int failures = log.count("accept() failed:");
        // Descriptors and limit are restored before the checks, because a failed QVERIFY returns
        // at once and would leave later tests without them.
        for (int fd : fillers)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        // Back-off of 10, 20, 40, ... ms: a handful of failures, not thousands.
        QVERIFY2(failures >= 2 && failures <= 10, qPrintable(QString::number(failures)));
        QVERIFY(logContains(log, "Too many open files"));

        // Releases the script. The waiting connection is accepted after all and its first unit
        // arrives whole, so the failed accepts cost nothing but time.
        sender.sendLine();
        QVERIFY(sender.waitDone());
        QVERIFY(spinUntil([&] { return r.units.size() == 1; }));
        QCOMPARE(r.units.units().at(0).first, idrOut(0));
    }

    void streamsClips_data()
    {
        QTest::addColumn<QStringList>("parts"); // name:WxH:frames
        QTest::newRow("320x240") << QStringList {"c320:320x240:12"};
        // H.264 codes whole macroblocks of 16 rows, so 1080 becomes 68 x 16 = 1088. The expected
        // size is still 1080, which requires the SPS cropping to be applied.
        QTest::newRow("1920x1080 (coded 1088)") << QStringList {"c1080:1920x1080:8"};
        QTest::newRow("1170x2532 phone portrait") << QStringList {"c1170:1170x2532:6"};
        // Two clips with swapped sides joined into one stream; the receiver must report both
        // sizes, in order.
        QTest::newRow("resolution change mid-stream") << QStringList {"rotA:1170x2532:5", "rotB:2532x1170:5"};
    }

    void streamsClips()
    {
        QFETCH(QStringList, parts);
        QList<TestClip> clips;
        QJsonArray sizes;
        QList<QSize> expectedSizes;
        int frames = 0;
        for (const QString &part : parts) {
            // "rotA:1170x2532:5" splits into name, size and frame count, and the size again at the
            // x into 1170 and 2532.
            const QStringList f = part.split(':');
            const QStringList wh = f[1].split('x');
            const TestClip c = clip(f[0], wh[0].toInt(), wh[1].toInt(), f[2].toInt());
            QVERIFY(!c.path.isEmpty());
            clips.append(c);
            sizes.append(QJsonArray {c.width, c.height});
            expectedSizes.append(QSize(c.width, c.height));
            frames += c.frames;
        }
        const QString path = clips.size() == 1 ? clips[0].path : concatClips(m_dir.path(), "concat", clips);

        LogCapture log;
        Rx r;
        QVERIFY(r.start());
        r.rx->setStreamSender(QHostAddress("127.0.0.1"));
        r.rx->setDecryptionKeys(reinterpret_cast<const std::uint8_t *>(m_key.constData()),
                                reinterpret_cast<const std::uint8_t *>(m_iv.constData()));
        SenderProcess sender(QJsonArray {connectTo(r.port()), keys(), op("clip", {{"path", path}, {"sizes", sizes}}),
                                         expectClosed(200)});
        QVERIFY2(sender.waitDone(60000), qPrintable(sender.errors()));
        int sent = 0;
        // The sender's clip event tells how many units it sent; comparing that with frames shows
        // that one packet carries one frame.
        for (const QJsonObject &e : sender.events())
            if (e.value("event").toString() == QLatin1String("clip"))
                sent = e.value("units").toInt();
        QCOMPARE(sent, frames);
        QVERIFY(spinUntil([&] { return r.units.size() == frames; }));
        // One entry per part: the size is reported when it changes, not at every codec packet or
        // IDR.
        QCOMPARE(r.resolutionList(), expectedSizes);

        // The sender's own reading of the clip: bytes, sizes, IDR flags and
        // NAL types of every unit.
        const QString emitted = m_dir.path() + "/emitted.bin";
        // The collected units go to a file because the comparison is done by the Python script in
        // a process of its own.
        QVERIFY(r.units.writeTo(emitted));
        QByteArray out;
        QCOMPARE(runPython({senderScript(), "check", path, emitted}, &out), 0);
        const QJsonObject report = QJsonDocument::fromJson(out).object();
        // Prints the script's whole report on failure, so the other results can be read there too.
        QVERIFY2(report.value("bytes_match").toBool(), out.constData());
        QVERIFY(report.value("sizes_match").toBool());
        QVERIFY(report.value("idr_flags_match").toBool());
        QVERIFY(report.value("nal_types_match").toBool());
        QCOMPARE(report.value("emitted_frames").toInt(), frames);

        // ffprobe reads the emitted Annex-B stream as it reads the source.
        QFile stream(m_dir.path() + "/emitted.h264");
        QVERIFY(stream.open(QIODevice::WriteOnly));
        for (const auto &unit : r.units.units())
            stream.write(unit.first);
        stream.close();
        const ProbeResult source = ffprobe(path);
        const ProbeResult received = ffprobe(stream.fileName());
        QVERIFY(source.ok && received.ok);
        // Compared with the source and with the known count, so that a frame ffprobe loses in both
        // files is noticed as well.
        QCOMPARE(received.frames, source.frames);
        QCOMPARE(received.frames, frames);
        QCOMPARE(QSize(received.width, received.height), QSize(source.width, source.height));
        QCOMPARE(received.profile, source.profile);

        const QString all = log.lines().join('\n');
        QVERIFY(!all.contains(hexOf(m_key), Qt::CaseInsensitive));
        QVERIFY(!all.contains(hexOf(m_iv), Qt::CaseInsensitive));
    }
};

// Returns the script and expectations for one row, with port written into its connect entries. It
// changes no member, so building a case twice is harmless. An unknown name gives the defaults with
// an empty script.
FramingCase TestVideoReceiver::buildCase(const QString &name, quint16 port)
{
    FramingCase c;
    const QJsonObject conn = connectTo(port);
    const QSize qvga(320, 240);

    if (name == "basics") {
        // The last packet repeats unit 3 with option 0. It must come out without parameter sets
        // and not flagged as IDR, so both follow the packet header and not the NAL type.
        c.script = {conn, keys(), codec(), video(0), video(1), video(2), video(3), video(3, {{"option", 0}}),
                    expectClosed(100), op("close")};
        c.units = {{idrOut(0), true}, {plainOut(1), false}, {plainOut(2), false}, {idrOut(3), true}, {plainOut(3), false}};
        c.closed = {false};
        c.resolutions = {qvga};
        c.logs = {"Video client connected from ::ffff:127.0.0.1", "Codec packet:", "SPS resolution: 320 x 240",
                  "Resolution set: 320 x 240", "Pkt #1 IDR", "Video pkt #2: ", "Video connection closed by sender",
                  "Video session ended: 6 pkts,", "Video client disconnected"};
        // One codec packet and five video packets.
        c.lastConnectionPackets = 6;
    } else if (name == "zero-size payloads") {
        // None of the four empty packets may disturb the framing or count as a packet: the total
        // of 2 below is the codec packet and video(0).
        c.script = {conn, keys(), codec(), packet(2, 0), packet(0, 0), packet(5, 0), packet(7, 0), video(0),
                    expectClosed(100)};
        c.units = {{idrOut(0), true}};
        c.closed = {false};
        c.resolutions = {qvga};
        c.logs = {"Video heartbeat (no payload)"};
        c.absent = {"Streaming report", "Unknown video packet type", "No video decryptor"};
        c.lastConnectionPackets = 2;
    } else if (name == "payload at the size limit") {
        // Exactly kMaxPayloadSize, 10485760 bytes, is still accepted, and the video packet after
        // it shows that the whole payload was consumed.
        c.script = {conn, keys(), codec(), packet(5, int(VideoReceiver::kMaxPayloadSize)), video(0), expectClosed(200)};
        c.units = {{idrOut(0), true}};
        c.closed = {false};
        c.resolutions = {qvga};
        c.logs = {"Streaming report: 10485760 bytes"};
        c.absent = {"Oversized"};
    } else if (name == "payload one byte over the limit") {
        // The header declares one byte too many and no payload follows, so the receiver must close
        // on the header alone. The refused packet is not counted, which leaves 1 for the codec
        // packet.
        c.script = {conn, keys(), codec(), packet(0, 0, {{"declared_size", int(VideoReceiver::kMaxPayloadSize) + 1}}),
                    expectClosed(5000)};
        c.closed = {true};
        c.resolutions = {qvga};
        c.logs = {"Oversized video packet: 10485761 bytes, type 0", "Video session ended: 1 pkts,"};
        c.absent = {"closed during payload read"};
    } else if (name == "hvc1 codec packet") {
        // The foreign record must change nothing: 1280 x 720 is not reported, and unit 3 still
        // goes out with the earlier SPS and PPS.
        c.script = {conn, keys(), codec(), video(0), codecPayload(QByteArray::fromHex("00000001") + "hvc1" +
                                                                      QByteArray::fromHex("0102030405"), 1280, 720),
                    video(3), expectClosed(100)};
        c.units = {{idrOut(0), true}, {idrOut(3), true}};
        c.closed = {false};
        c.resolutions = {qvga};
        c.logs = {"H.265/HEVC codec detected -- not yet supported"};
    } else if (name == "avcC without a PPS") {
        // Start of an avcC record announcing one SPS; its 16-bit length and bytes follow, and the
        // record ends where the PPS count should be.
        QByteArray record = QByteArray::fromHex("01640028ffe1");
        record += char(m_clip.sps.size() >> 8);
        record += char(m_clip.sps.size() & 0xFF);
        record += m_clip.sps;
        c.script = {conn, keys(), codecPayload(record, 320, 240), video(0), expectClosed(100)};
        // Without accepted parameter sets the unit is still delivered and flagged as IDR, but with
        // nothing in front of it.
        c.units = {{plainOut(0), true}};
        c.closed = {false};
        c.logs = {"Failed to parse avcC from codec packet"};
        c.absent = {"Resolution set"};
    } else if (name == "header resolution fallback") {
        // An SPS that is cut short falls back to the header's float size;
        // a header size below 1 then changes nothing.
        const QByteArray badSps = m_clip.sps.left(3);
        // The SPS length 0003 matches the shortened bytes, so the record itself parses and just
        // the SPS content is unusable. The PPS length has a fixed zero high byte, so the PPS must
        // stay below 256 bytes.
        QByteArray record = QByteArray::fromHex("01640028ffe1") + QByteArray::fromHex("0003") + badSps +
                            QByteArray::fromHex("01") + char(0) + char(m_clip.pps.size()) + m_clip.pps;
        c.script = {conn, keys(), codecPayload(record, 1170.9, 2532.2), codecPayload(record, 0.5, 100), codec(),
                    video(0), expectClosed(100)};
        c.units = {{idrOut(0), true}};
        c.closed = {false};
        // 1170.9 x 2532.2 is cut to whole numbers, 0.5 x 100 adds no entry, and the intact codec
        // packet then brings the real size.
        c.resolutions = {QSize(1170, 2532), qvga};
        c.logs = {"Using header resolution: 1170 x 2532", "Resolution set: 1170 x 2532", "Resolution set: 320 x 240"};
    } else if (name == "packets before keys") {
        c.keys = false;
        c.script = {conn, codec()};
        // Sent unencrypted, since the sender has no keys yet. Both keystreams then start together
        // at video(0).
        for (int i = 0; i < 100; ++i)
            c.script.append(video(1, {{"encrypt", false}}));
        for (const QJsonObject &o : {mark("keys"), op("wait_line"), keys(), video(0), expectClosed(100)})
            c.script.append(o);
        // Waits for the line about the 100th packet before setting the keys; a packet handled
        // after that would be decrypted and put the receiver's keystream ahead of the sender's.
        c.steps = {{"keys", [](Rx &, const LogCapture &log) { return logContains(log, "Still no video decryptor after 100 packets!"); },
                    [this](Rx &r) {
                        r.rx->setDecryptionKeys(reinterpret_cast<const std::uint8_t *>(m_key.constData()),
                                                reinterpret_cast<const std::uint8_t *>(m_iv.constData()));
                    }}};
        c.units = {{idrOut(0), true}};
        c.closed = {false};
        c.resolutions = {qvga};
        c.logs = {"No video decryptor \u2014 dropping pkt #1 (", "No video decryptor \u2014 dropping pkt #5 (",
                  "Video keys were never delivered!", "Still no video decryptor after 100 packets!"};
        c.absent = {"dropping pkt #6 ("};
    } else if (name == "forbidden bit") {
        // 0x81 has its top bit set, which no valid NAL header may have. The good units in the same
        // packet are dropped with it, yet the next packet must still decrypt correctly.
        c.script = {conn, keys(), codec(),
                    op("video", {{"units", hexList(m_clip.units[1].nals + QList<QByteArray> {QByteArray::fromHex("8101")})},
                                 {"idr", false}}),
                    video(2), expectClosed(100)};
        c.units = {{plainOut(2), false}};
        c.closed = {false};
        c.resolutions = {qvga};
        c.logs = {"Invalid NAL (forbidden_zero_bit set) -- likely decryption error", "avccToAnnexB returned EMPTY for pkt #1"};
    } else if (name == "zero unit length") {
        const QByteArray unit = m_clip.units[1].nals.first();
        // Length, unit, zero length, length, unit: conversion stops at the zero, so just the first
        // copy comes out, and the next packet is unaffected.
        const QByteArray payload = be32(quint32(unit.size())) + unit + be32(0) + be32(quint32(unit.size())) + unit;
        c.script = {conn, keys(), codec(), op("video", {{"payload", hexOf(payload)}, {"idr", false}}), video(2),
                    expectClosed(100)};
        c.units = {{toAnnexB({unit}), false}, {plainOut(2), false}};
        c.closed = {false};
        c.resolutions = {qvga};
    } else if (name == "silent periods with packets between") {
        c.timeoutMs = 100;
        // Each 350 ms pause holds three time-outs of 100 ms. Six in a row close the connection, so
        // unit 2 arrives only if unit 1 set the count back to zero. After it, silence brings the
        // close that the second expectClosed waits for.
        c.script = {conn, keys(), codec(), video(0), sleepMs(350), video(1), sleepMs(350), video(2),
                    expectClosed(30), expectClosed(5000)};
        c.units = {{idrOut(0), true}, {plainOut(1), false}, {plainOut(2), false}};
        c.closed = {false, true};
        c.resolutions = {qvga};
        c.logs = {"Video read timeout #2", "Video read timeout #5", "Video connection timed out after 6 consecutive timeouts"};
        c.absent = {"Video connection closed by sender"};
    } else if (name == "partial header over a time-out") {
        // The pause holds two quiet periods after the partial header's own
        // (at 400 and 600 ms) and ends long before the sixth would close the
        // connection (1400 ms): margins a busy, sanitized machine keeps.
        c.timeoutMs = 200;
        // Cutting after 60 bytes leaves the header incomplete. Its first part must be kept through
        // the time-outs, or unit 0 could not come out whole.
        c.script = {conn, keys(), codec(), video(0, {{"split_at", 60}, {"pause_ms", 900}}), video(1), expectClosed(50)};
        c.units = {{idrOut(0), true}, {plainOut(1), false}};
        c.closed = {false};
        c.resolutions = {qvga};
        c.logs = {"Video read timeout #2"};
        c.absent = {"timed out after", "closed during payload read"};
    } else if (name == "quiet period inside a payload") {
        c.timeoutMs = 100;
        // Cutting after 140 bytes falls inside the payload, where a time-out ends the connection
        // at once instead of being counted, so no unit is expected.
        c.script = {conn, keys(), codec(), video(0, {{"split_at", 140}, {"pause_ms", 400}}), expectClosed(3000)};
        c.allowSenderError = true; // the rest of the packet may meet a closed connection
        c.resolutions = {qvga};
        c.logs = {"Video connection closed during payload read"};
    } else if (name == "close after a time-out") {
        c.timeoutMs = 100;
        // The pause outlasts two time-outs, then the sender closes; the end must be logged as the
        // sender's close and not as a time-out.
        c.script = {conn, keys(), codec(), sleepMs(250), op("close")};
        c.resolutions = {qvga};
        c.logs = {"Video read timeout #1", "Video connection closed by sender"};
        c.absent = {"timed out after"};
    } else if (name == "drop and reconnect") {
        // There is no keys() after the second connect: that would restart the sender's keystream
        // while the receiver's carries on.
        c.script = {conn, keys(), codec(), video(0), mark("drop"), op("wait_line"), expectClosed(5000), conn, codec(),
                    video(3), expectClosed(100)};
        c.steps = {{"drop", [](Rx &r, const LogCapture &) { return r.units.size() == 1; },
                    [](Rx &r) { r.rx->dropCurrentClient(); }}};
        // The parameter sets, the resolution and the keystream outlive the
        // connection; the statistics start again.
        c.units = {{idrOut(0), true}, {idrOut(3), true}};
        c.closed = {true, false};
        c.resolutions = {qvga};
        c.connections = 2;
        c.logs = {"Ending the previous video connection so the next session can connect"};
        c.lastConnectionPackets = 2;
    } else if (name == "connection from another address") {
        // The refused attempt comes first and must neither count as a connection nor keep the
        // right sender from being accepted next.
        c.script = {connectTo(port, "127.0.0.2"), expectClosed(5000), conn, keys(), codec(), video(0), expectClosed(100)};
        c.units = {{idrOut(0), true}};
        c.closed = {true, false};
        c.resolutions = {qvga};
        c.logs = {"Refused a video connection from ::ffff:127.0.0.2 - the stream was set up by 127.0.0.1"};
    } else if (name == "streams not set up") {
        c.sender = false;
        c.script = {conn, expectClosed(5000), mark("setup"), op("wait_line"), conn, keys(), codec(), video(0),
                    expectClosed(100)};
        // Needs no condition, because the script has already seen its connection refused when it
        // prints the mark. The address is given in mapped form and must still match the client.
        c.steps = {{"setup", [](Rx &, const LogCapture &) { return true; },
                    [](Rx &r) { r.rx->setStreamSender(QHostAddress("::ffff:127.0.0.1")); }}};
        c.units = {{idrOut(0), true}};
        c.closed = {true, false};
        c.resolutions = {qvga};
        c.logs = {"Refused a video connection from ::ffff:127.0.0.1 - no video stream is set up"};
    } else if (name == "streams move to another sender") {
        // Naming another sender must end the running connection, not merely refuse later ones.
        c.script = {conn, keys(), codec(), video(0), mark("switch"), op("wait_line"), expectClosed(5000)};
        c.steps = {{"switch", [](Rx &r, const LogCapture &) { return r.units.size() == 1; },
                    [](Rx &r) { r.rx->setStreamSender(QHostAddress("127.0.0.2")); }}};
        c.units = {{idrOut(0), true}};
        c.closed = {true};
        c.resolutions = {qvga};
        c.logs = {"the streams now belong to 127.0.0.2"};
    } else if (name == "other packet types") {
        c.script = {conn, keys(), codec()};
        // With the codec packet, 297 heartbeats and the packets of type 5 and 9 make 300, the
        // count at which the statistics line is expected; video(0) is number 301.
        for (int i = 0; i < 297; ++i)
            c.script.append(packet(2, 4));
        for (const QJsonObject &o : {packet(5, 33), packet(9, 5), video(0), expectClosed(100)})
            c.script.append(o);
        c.units = {{idrOut(0), true}};
        c.closed = {false};
        c.resolutions = {qvga};
        c.logs = {"Video heartbeat", "Streaming report: 33 bytes", "Unknown video packet type: 9",
                  "Video stats: 300 pkts,"};
        c.absent = {"Video heartbeat (no payload)"};
        c.lastConnectionPackets = 301;
    } else if (name == "keys replaced mid-stream") {
        c.script = {conn, keys(), codec(), video(0), mark("rekey"), op("wait_line"), keys(m_key2, m_iv2), video(1),
                    expectClosed(100)};
        // Waits for unit 0 so that it is decrypted with the old keys; the sender holds unit 1 back
        // until the new ones are set. The connection and the parameter sets stay.
        c.steps = {{"rekey", [](Rx &r, const LogCapture &) { return r.units.size() == 1; },
                    [this](Rx &r) {
                        r.rx->setDecryptionKeys(reinterpret_cast<const std::uint8_t *>(m_key2.constData()),
                                                reinterpret_cast<const std::uint8_t *>(m_iv2.constData()));
                    }}};
        c.units = {{idrOut(0), true}, {plainOut(1), false}};
        c.closed = {false};
        c.resolutions = {qvga};
    }
    return c;
}

VELMARINTH_TEST_MAIN_CORE(TestVideoReceiver)
#include "tst_video_receiver.moc"
