// The receiver's identity: identity.key (sizes, mode, atomic write, links,
// unwritable places), the device id derived from the MAC address (checked
// with Python's hashlib), the PIN-mode rotation of key and device id, and
// discovery's identity, name, port and PIN mode as its owner configures them.

#include "AirPlayTestSupport.h"

#include "airplay/AirPlayDiscovery.h"
#include "airplay/IdentityKeyFile.h"
#include "airplay/ReceiverIdentity.h"
#include "foundation/AppPaths.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace velmarinth;
using namespace velmarinth::test;
using crypto::Bytes;

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray seedOf(EVP_PKEY *key)
{
    const Bytes seed = crypto::ed25519_get_seed(key);
    return QByteArray(reinterpret_cast<const char *>(seed.data()), qsizetype(seed.size()));
}

QString publicHexOf(EVP_PKEY *key) { return QString::fromStdString(crypto::to_hex(crypto::ed25519_get_public(key))); }

mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

QStringList leftovers(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

class TestIdentity : public QObject {
    Q_OBJECT

private slots:
    void keyFileBySize_data()
    {
        QTest::addColumn<int>("size"); // -1: no file
        QTest::newRow("missing") << -1;
        QTest::newRow("empty") << 0;
        QTest::newRow("31 bytes") << 31;
        QTest::newRow("33 bytes") << 33;
        QTest::newRow("4 KiB") << 4096;
    }

    void keyFileBySize()
    {
        // Anything but exactly 32 bytes is not an identity: a new key is made
        // and its seed replaces the file, 32 bytes, mode 0600, no temp left.
        QFETCH(int, size);
        QTemporaryDir dir;
        const QString path = dir.filePath("identity.key");
        if (size >= 0)
            writeBytes(path, QByteArray(size, '\x5a'));

        crypto::PKeyPtr key = load_or_create_identity(path.toStdString());
        QVERIFY(key);
        QCOMPARE(readAll(path), seedOf(key.get()));
        QCOMPARE(modeOf(path), mode_t(0600));
        QCOMPARE(leftovers(dir.path()), QStringList {"identity.key"});

        // And it is the same identity the next time.
        crypto::PKeyPtr again = load_or_create_identity(path.toStdString());
        QCOMPARE(publicHexOf(again.get()), publicHexOf(key.get()));
    }

    void existingKeyIsKeptAndNotRewritten()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("identity.key");
        const QByteArray seed = QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
        writeBytes(path, seed);
        ::chmod(QFile::encodeName(path).constData(), 0640); // whatever mode it has, it is only read
        struct stat before {};
        ::stat(QFile::encodeName(path).constData(), &before);

        crypto::PKeyPtr key = load_or_create_identity(path.toStdString());
        // RFC 8032 test 1: this seed's public key.
        QCOMPARE(publicHexOf(key.get()), QString("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
        struct stat after {};
        ::stat(QFile::encodeName(path).constData(), &after);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(readAll(path), seed);
        QVERIFY(read_identity_seed(path.toStdString()).has_value());
    }

    void missingDirectoriesAreCreated()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("a/b/c/identity.key");
        crypto::PKeyPtr key = load_or_create_identity(path.toStdString());
        QVERIFY(key);
        QCOMPARE(readAll(path), seedOf(key.get()));
    }

    void symbolicLinkIsNeverFollowed()
    {
        // A link at the path is not an identity: its target is neither read
        // nor written; the link itself is replaced by our own file.
        QTemporaryDir dir;
        const QString target = dir.filePath("elsewhere");
        const QByteArray targetBytes(32, '\x11');
        writeBytes(target, targetBytes);
        const QString path = dir.filePath("identity.key");
        QVERIFY(QFile::link(target, path));

        QVERIFY(!read_identity_seed(path.toStdString()).has_value());
        crypto::PKeyPtr key = load_or_create_identity(path.toStdString());
        QVERIFY(key);
        QVERIFY(seedOf(key.get()) != targetBytes);
        QCOMPARE(readAll(target), targetBytes);
        QVERIFY(!QFileInfo(path).isSymLink());
        QCOMPARE(readAll(path), seedOf(key.get()));
        QCOMPARE(modeOf(path), mode_t(0600));
    }

    void unwritablePlacesStillGiveAKey()
    {
        QTemporaryDir dir;
        // The parent "directory" is a file: nothing can be created under it.
        writeBytes(dir.filePath("blocker"), "x");
        const QString blocked = dir.filePath("blocker/identity.key");
        {
            LogCapture capture;
            crypto::PKeyPtr key = load_or_create_identity(blocked.toStdString());
            QVERIFY(key);
            QCOMPARE(crypto::ed25519_get_public(key.get()).size(), size_t(32));
            QVERIFY(capture.contains("AirPlayDiscovery: could not write identity key file"));
            QVERIFY(!write_identity_seed(blocked.toStdString(), Bytes(32, 1).data()));
        }
        // A directory sits at the path: it is left alone, the key serves this run.
        const QString occupied = dir.filePath("occupied");
        QVERIFY(QDir().mkpath(occupied + "/inside"));
        {
            LogCapture capture;
            crypto::PKeyPtr first = load_or_create_identity(occupied.toStdString());
            crypto::PKeyPtr second = load_or_create_identity(occupied.toStdString());
            QVERIFY(first && second);
            QVERIFY(publicHexOf(first.get()) != publicHexOf(second.get()));
            QVERIFY(QFileInfo(occupied + "/inside").isDir());
            QVERIFY(capture.contains("could not write identity key file"));
        }
        QCOMPARE(leftovers(dir.path()), QStringList {"blocker"});
    }

    void readSeedRules()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("seed");
        QVERIFY(!read_identity_seed(path.toStdString()).has_value());
        writeBytes(path, QByteArray(32, '\x01'));
        QCOMPARE(read_identity_seed(path.toStdString())->size(), size_t(32));
        QVERIFY(write_identity_seed(path.toStdString(), Bytes(32, 0xEE).data()));
        QCOMPARE(readAll(path), QByteArray(32, '\xEE'));
        QCOMPARE(modeOf(path), mode_t(0600));
        QVERIFY(!read_identity_seed(dir.path().toStdString()).has_value()); // a directory
        QVERIFY(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600) == 0);
        QVERIFY(!read_identity_seed(dir.filePath("fifo").toStdString()).has_value()); // and no hang
    }

    void deviceIdMatchesHashlib()
    {
        const QStringList macs {"02:00:00:00:00:01", "A4:83:E7:1B:22:9C", "a4:83:e7:1b:22:9c", "00:1C:42:00:00:08"};
        QByteArray out;
        const QString script = QStringLiteral(
            "import hashlib, json, sys\n"
            "out = []\n"
            "for mac in json.load(sys.stdin):\n"
            "    d = bytearray(hashlib.sha256(b'Tovex-v2-' + mac.upper().encode()).digest()[:6])\n"
            "    d[0] = (d[0] & 0xFE) | 0x02\n"
            "    out.append(':'.join('%02X' % b for b in d))\n"
            "print(json.dumps(out))\n");
        QCOMPARE(runPython({"-c", script}, &out, 30000, QJsonDocument(QJsonArray::fromStringList(macs)).toJson()), 0);
        const QJsonArray expected = QJsonDocument::fromJson(out).array();
        QCOMPARE(expected.size(), macs.size());
        for (int i = 0; i < macs.size(); ++i)
            QCOMPARE(ReceiverIdentity::deriveDeviceId(macs[i]), expected[i].toString());
        // The worked example, and lower case hashing as upper case.
        QCOMPARE(ReceiverIdentity::deriveDeviceId("02:00:00:00:00:01"), QString("C2:2E:61:98:E2:F0"));
        QCOMPARE(ReceiverIdentity::deriveDeviceId("a4:83:e7:1b:22:9c"), ReceiverIdentity::deriveDeviceId("A4:83:E7:1B:22:9C"));
        QVERIFY(ReceiverIdentity::primaryMacAddress().contains(QRegularExpression("^([0-9A-F]{2}:){5}[0-9A-F]{2}$")));
    }

    void identitySurvivesRestarts()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("data/identity.key");
        QString firstKey;
        {
            LogCapture capture;
            ReceiverIdentity identity(path, false, "02:00:00:00:00:01");
            QCOMPARE(identity.deviceId(), QString("C2:2E:61:98:E2:F0"));
            firstKey = identity.publicKeyHex();
            QCOMPARE(firstKey.size(), 64);
            QVERIFY(capture.contains("AirPlayDiscovery: deviceId=C2:2E:61:98:E2:F0 pk=" + firstKey.left(16) + "..."));
        }
        ReceiverIdentity restarted(path, false, "02:00:00:00:00:01");
        QCOMPARE(restarted.publicKeyHex(), firstKey);
        QCOMPARE(publicHexOf(restarted.identityKey()), firstKey);
        // The reference handed to the control server outlives the identity's own.
        crypto::PKeyPtr reference = restarted.identityKeyReference();
        QCOMPARE(reference.get(), restarted.identityKey());
    }

    void pinModeRotation()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("identity.key");
        ReceiverIdentity identity(path, false, "02:00:00:00:00:01");
        const QByteArray fileBefore = readAll(path);
        EVP_PKEY *original = identity.identityKey();
        const QString originalHex = identity.publicKeyHex();

        QVERIFY(identity.setPinMode(true));
        QVERIFY(identity.isRotated());
        QCOMPARE(identity.deviceId(), QString("C6:2E:61:98:E2:F0"));
        QVERIFY(identity.publicKeyHex() != originalHex);
        QCOMPARE(publicHexOf(identity.identityKey()), identity.publicKeyHex());
        const QString rotatedHex = identity.publicKeyHex();
        QVERIFY(!identity.setPinMode(true)); // already on: nothing changes
        QCOMPARE(identity.publicKeyHex(), rotatedHex);

        QVERIFY(identity.setPinMode(false));
        QCOMPARE(identity.identityKey(), original); // the very same key object
        QCOMPARE(identity.publicKeyHex(), originalHex);
        QCOMPARE(identity.deviceId(), QString("C2:2E:61:98:E2:F0"));
        QVERIFY(!identity.isRotated());

        // The pairing reset (off, then on): same rotated id, a new key.
        QVERIFY(identity.setPinMode(true));
        QCOMPARE(identity.deviceId(), QString("C6:2E:61:98:E2:F0"));
        QVERIFY(identity.publicKeyHex() != rotatedHex && identity.publicKeyHex() != originalHex);
        // The rotated keys live in memory only.
        QCOMPARE(readAll(path), fileBefore);
    }

    void startedInPinMode()
    {
        QTemporaryDir dir;
        ReceiverIdentity identity(dir.filePath("identity.key"), true, "02:00:00:00:00:01");
        const QString key = identity.publicKeyHex();
        QVERIFY(identity.pinMode());
        QVERIFY(!identity.setPinMode(true));
        QCOMPARE(identity.publicKeyHex(), key);
        // Off: the flag changes (the caller re-advertises) but the identity stays.
        QVERIFY(identity.setPinMode(false));
        QVERIFY(!identity.pinMode());
        QCOMPARE(identity.publicKeyHex(), key);
        QCOMPARE(identity.deviceId(), QString("C2:2E:61:98:E2:F0"));
        // Only now does PIN mode rotate.
        QVERIFY(identity.setPinMode(true));
        QCOMPARE(identity.deviceId(), QString("C6:2E:61:98:E2:F0"));
    }

    void discoveryTakesItsOwnersConfiguration()
    {
        QTemporaryDir dir;
        ReceiverConfig config;
        config.receiverName = "Den";
        config.requirePin = true;
        config.identityKeyPath = dir.filePath("data/identity.key");
        config.controlPort = 7101;
        AirPlayDiscovery discovery(config);
        QCOMPARE(discovery.receiverName(), QString("Den"));
        QCOMPARE(discovery.controlPort(), quint16(7101));
        // Made in PIN mode: the identity of identity.key, not a rotated one.
        QVERIFY(discovery.pinMode());
        QCOMPARE(readAll(config.identityKeyPath).size(), 32);
        QCOMPARE(discovery.publicKeyHex(), ReceiverIdentity(config.identityKeyPath, false).publicKeyHex());
        QSignalSpy changed(&discovery, &AirPlayDiscovery::identityChanged);

        // The same values again change nothing; an empty name and port 0 keep theirs.
        discovery.setReceiverConfig(config);
        ReceiverConfig unnamed = config;
        unnamed.receiverName.clear();
        unnamed.controlPort = 0;
        discovery.setReceiverConfig(unnamed);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(discovery.receiverName(), QString("Den"));
        QCOMPARE(discovery.controlPort(), quint16(7101));

        // A new name and PIN mode off at once: the identity stays (it was
        // never rotated), the mode changes and is announced once.
        const QString key = discovery.publicKeyHex();
        config.receiverName = "Hall";
        config.requirePin = false;
        discovery.setReceiverConfig(config);
        QCOMPARE(changed.count(), 1);
        QVERIFY(!discovery.pinMode());
        QCOMPARE(discovery.receiverName(), QString("Hall"));
        QCOMPARE(discovery.publicKeyHex(), key);
        config.requirePin = true;
        discovery.setReceiverConfig(config);
        QCOMPARE(changed.count(), 2);
        QVERIFY(discovery.publicKeyHex() != key);

        // The identity's place counts when discovery is made, never later.
        config.identityKeyPath = dir.filePath("elsewhere/identity.key");
        discovery.setReceiverConfig(config);
        QVERIFY(!QFile::exists(config.identityKeyPath));
        QCOMPARE(changed.count(), 2);
    }

    void withoutAPathTheIdentityIsThisRunsOnly()
    {
        AirPlayDiscovery first;
        AirPlayDiscovery second;
        QCOMPARE(first.publicKeyHex().size(), 64);
        QVERIFY(first.publicKeyHex() != second.publicKeyHex());
        QCOMPARE(first.deviceId(), second.deviceId());
        QCOMPARE(first.receiverName(), ReceiverConfig().receiverName);
        QCOMPARE(first.controlPort(), quint16(7100));
        QVERIFY(!first.pinMode());
        // Nothing was written where the program keeps identity.key.
        QVERIFY(!QFile::exists(AppPaths::identityKeyPath()));
    }
};

VELMARINTH_TEST_MAIN_CORE(TestIdentity)
#include "tst_identity.moc"
