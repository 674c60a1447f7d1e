// Pins at the playhead in the session viewer, offscreen, over an ffmpeg-made
// take: the files a pin writes (read back by Python and ffprobe), Undo
// putting them back, the guards against double pins on a stepped clock, the
// ways of dropping a pin (transport button, K, a click on the picture),
// files that are missing, not JSON or read-only, links in the screenshots
// folder, and the label from a text recogniser.
#include "ai/ocr/OCREngine.h"
#include "foundation/AppPaths.h"
#include "foundation/ThreadHandOff.h"
#include "gui/PlaybackControlBar.h"
#include "gui/SessionViewer.h"
#include "media/SoftwareVideoWidget.h"
#include "recording/archive/SessionRecap.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QtTest>

#include <atomic>
#include <memory>
#include <cstring>
#include <sys/mount.h>

using namespace velmarinth;
using velmarinth::test::runProcess;

namespace {

// Written the way another program would: its own spacing and key order,
// so that only a byte-for-byte restore gives these bytes back.
const QByteArray kSessionText =
    "{\"source\": \"screen\", \"duration\": 4.0,\n \"custom\": {\"keep\": [1, 2]}, \"screenshots\": []}\n";
const QByteArray kMetaText = "{\"title\": \"Demo\", \"pins\": [], \"zz\": true}\n";

bool makeRecording(const QString &mp4)
{
    QByteArray output;
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=s=320x240:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                               "yuv420p", "file:" + mp4},
                              &output, 120000);
    if (rc != 0)
        qWarning() << output;
    return rc == 0;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The session's three JSON files as Python's json module reads them, in
// one run (starting Python is the slow part): a file that is missing or
// does not parse reads as an empty object.
struct SessionFiles {
    QJsonObject session, meta, recap;
};

SessionFiles readByPython(const QString &session)
{
    static const char *script = "import json,sys\n"
                                "out=[]\n"
                                "for p in sys.argv[1:]:\n"
                                "    try: out.append(json.load(open(p)))\n"
                                "    except (OSError, ValueError): out.append({})\n"
                                "print(json.dumps(out))\n";
    QByteArray out;
    const int rc = runProcess(test::TestEnv::python(),
                              {"-c", script, session + "/session.json", session + "/session_meta.json",
                               session + "/recap.json"},
                              &out, 60000);
    const QJsonArray files = rc == 0 ? QJsonDocument::fromJson(out).array() : QJsonArray();
    return {files.at(0).toObject(), files.at(1).toObject(), files.at(2).toObject()};
}

QString ffprobeCodec(const QString &path)
{
    QByteArray out;
    runProcess(AppPaths::ffprobePath(),
               {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height", "-of",
                "csv=p=0", "file:" + path},
               &out, 60000);
    return QString::fromUtf8(out).trimmed();
}

QStringList pictures(const QString &session)
{
    return QDir(session + "/screenshots").entryList({"pin_*"}, QDir::Files | QDir::System | QDir::Hidden);
}

QVideoFrame videoFrame(const QImage &image)
{
    const QImage src = image.convertToFormat(QImage::Format_RGB32);
    QVideoFrame frame(QVideoFrameFormat(src.size(), QVideoFrameFormat::Format_BGRX8888));
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    for (int y = 0; y < src.height(); ++y)
        std::memcpy(frame.bits(0) + std::size_t(y) * frame.bytesPerLine(0), src.constScanLine(y),
                    std::size_t(src.width()) * 4);
    frame.unmap();
    return frame;
}

SoftwareVideoWidget *surfaceOf(SessionViewer &viewer)
{
    return viewer.findChild<SoftwareVideoWidget *>();
}

// The plain video view holds a frame: pins take it without a decode.
void giveFrame(SessionViewer &viewer)
{
    QImage image(320, 240, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    surfaceOf(viewer)->onFrameChanged(videoFrame(image));
}

QString toastText(SessionViewer &viewer)
{
    QLabel *label = viewer.toast() ? viewer.toast()->findChild<QLabel *>() : nullptr;
    return label ? label->text() : QString();
}

QPushButton *toastUndo(SessionViewer &viewer)
{
    return viewer.toast() ? viewer.toast()->findChild<QPushButton *>() : nullptr;
}

QPushButton *snapshotButton(PlaybackControlBar *bar)
{
    for (QPushButton *b : bar->findChildren<QPushButton *>())
        if (b->accessibleName() == QStringLiteral("Drop a snapshot at the playhead"))
            return b;
    return nullptr;
}

bool recapListsPicture(const SessionFiles &files, const QString &picture)
{
    const QString name = QFileInfo(picture).fileName();
    for (const QJsonValue &v : files.recap.value("items").toArray()) {
        const QJsonObject o = v.toObject();
        for (const QString &key : o.keys())
            if (o.value(key).isString() && o.value(key).toString().endsWith(name))
                return true;
    }
    return false;
}

// A pin's frame and label are made on a pool job; its files come after.
void settlePin(SessionViewer &viewer)
{
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isPinPending(), 60000);
}

// A text recogniser that can be told whether it works and what it reads.
class StandInOcr : public ai::OCREngine {
public:
    bool available = true;
    QString text;
    std::atomic<int> calls {0};
    bool isAvailable() const override { return available; }
    QString extractText(const QImage &) override
    {
        ++calls;
        return text;
    }
};

// A file made read-only by a bind mount onto itself: refused even to root,
// and a rename over it fails too.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const QString &path) : m_path(QFile::encodeName(path))
    {
        m_ok = ::mount(m_path.constData(), m_path.constData(), nullptr, MS_BIND, nullptr) == 0;
        if (m_ok)
            m_ok = ::mount(nullptr, m_path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyFile() { ::umount2(m_path.constData(), MNT_DETACH); }
    bool ok() const { return m_ok; }

private:
    QByteArray m_path;
    bool m_ok = false;
};

} // namespace

class SessionViewerPinsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void pinWritesEveryRecordAndUndoPutsThemBack();
    void guards_data();
    void guards();
    void noFrameAsksToTryAgain();
    void pinWaitsForALargeRecap();
    void clickOnThePictureOrKPins();
    void pinAndUndoOverOddFiles_data();
    void pinAndUndoOverOddFiles();
    void undoAfterTheFilesChanged();
    void linksInTheScreenshotsFolder();
    void labelFromTheTextRecogniser_data();
    void labelFromTheTextRecogniser();
    void pinIsMadeOnAPoolJob_data();
    void pinIsMadeOnAPoolJob();

private:
    // A fresh take folder with the shared recording and the given files
    // (a null text: the file is not made).
    QString newSession(const QString &name, const QByteArray &sessionText = kSessionText,
                       const QByteArray &metaText = kMetaText);
    void open(SessionViewer &viewer, const QString &session);

    QTemporaryDir m_root;
    QString m_recording;
    int m_sessions = 0;
};

void SessionViewerPinsTest::initTestCase()
{
    QVERIFY(m_root.isValid());
    m_recording = m_root.filePath("recording.mp4");
    QVERIFY(makeRecording(m_recording));
}

QString SessionViewerPinsTest::newSession(const QString &name, const QByteArray &sessionText,
                                          const QByteArray &metaText)
{
    const QString dir = m_root.filePath(QStringLiteral("%1_%2").arg(name).arg(++m_sessions));
    if (!QDir().mkpath(dir) || !QFile::copy(m_recording, dir + "/recording.mp4"))
        return {};
    if (!sessionText.isNull())
        writeFile(dir + "/session.json", sessionText);
    if (!metaText.isNull())
        writeFile(dir + "/session_meta.json", metaText);
    return dir;
}

void SessionViewerPinsTest::open(SessionViewer &viewer, const QString &session)
{
    viewer.resize(960, 640);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    viewer.loadSession(session);
    QVERIFY(viewer.isCompositeMounted());
}

void SessionViewerPinsTest::pinWritesEveryRecordAndUndoPutsThemBack()
{
    const QString session = newSession("main");
    QVERIFY(!session.isEmpty());
    SessionViewer viewer;
    open(viewer, session);
    QSignalSpy created(&viewer, &SessionViewer::snapshotCreated);
    // The write-up card follows the count: nothing to write about yet.
    QPushButton *generate = viewer.recapCard()->findChild<QPushButton *>(QStringLiteral("stageRecapGenerate"));
    QVERIFY(generate);
    QVERIFY(!generate->isEnabled());

    // The transport's button at 2.0 s: the frame is the composite's still.
    viewer.seekTo(2.0);
    QPushButton *button = snapshotButton(viewer.transport());
    QVERIFY(button);
    button->click();
    settlePin(viewer);

    const QStringList shots = pictures(session);
    QCOMPARE(shots.size(), 1);
    QVERIFY2(QRegularExpression("^pin_\\d{8}_\\d{9}\\.jpg$").match(shots.first()).hasMatch(),
             qPrintable(shots.first()));
    const QString picture = QDir::cleanPath(session + "/screenshots/" + shots.first());
    QCOMPARE(ffprobeCodec(picture), QStringLiteral("mjpeg,320,240"));

    const SessionFiles files = readByPython(session);
    const QJsonObject &json = files.session;
    QCOMPARE(json.value("custom").toObject().value("keep").toArray(), (QJsonArray{1, 2}));
    QCOMPARE(json.value("duration").toDouble(), 4.0);
    const QJsonArray screenshots = json.value("screenshots").toArray();
    QCOMPARE(screenshots.size(), 1);
    const QJsonObject shot = screenshots.first().toObject();
    QCOMPARE(shot.value("timestamp").toDouble(), 2.0);
    QCOMPARE(shot.value("path").toString(), picture);
    QCOMPARE(shot.value("label").toString(), QStringLiteral("Pinned at 00:02"));
    QCOMPARE(shot.value("source").toString(), QStringLiteral("manual_pin"));

    const QJsonObject &meta = files.meta;
    QCOMPARE(meta.value("title").toString(), QStringLiteral("Demo"));
    QCOMPARE(meta.value("zz").toBool(), true);
    const QJsonArray pins = meta.value("pins").toArray();
    QCOMPARE(pins.size(), 1);
    const QJsonObject pin = pins.first().toObject();
    QVERIFY(pin.value("t_ms").isDouble());
    QCOMPARE(pin.value("t_ms").toDouble(), 2000.0);
    QCOMPARE(pin.value("image_path").toString(), picture);
    QCOMPARE(pin.value("label").toString(), QStringLiteral("Pinned at 00:02"));
    QCOMPARE(pin.value("source").toString(), QStringLiteral("playback_click"));

    QVERIFY(viewer.recap());
    QVERIFY(recapListsPicture(files, picture));
    QCOMPARE(created.count(), 1);
    QCOMPARE(created.first().first().toString(), picture);
    QCOMPARE(viewer.pinTimes(), QList<double>{2.0});
    QVERIFY(generate->isEnabled());

    QCOMPARE(toastText(viewer), QStringLiteral("✓ Snapshot at 00:02"));
    QPushButton *undo = toastUndo(viewer);
    QVERIFY(undo);
    undo->click();

    QCOMPARE(bytesOf(session + "/session.json"), kSessionText);
    QCOMPARE(bytesOf(session + "/session_meta.json"), kMetaText);
    QVERIFY(!QFileInfo::exists(picture));
    QVERIFY(!recapListsPicture(readByPython(session), picture));
    QVERIFY(viewer.pinTimes().isEmpty());
    QVERIFY(!viewer.canUndoPin());
    QVERIFY(!viewer.toast()->isVisible());
    QVERIFY(!generate->isEnabled());
}

void SessionViewerPinsTest::guards_data()
{
    // The first pin lands at `firstAt` with the clock at 0; the second
    // attempt comes `afterMs` later on the steady clock at `secondAt`.
    QTest::addColumn<double>("firstAt");
    QTest::addColumn<bool>("playPauseBefore"); // toggled just before the second attempt's wait
    QTest::addColumn<qint64>("afterMs");
    QTest::addColumn<double>("secondAt");
    QTest::addColumn<int>("pictures");
    QTest::addColumn<QString>("toast");
    const QString first = QStringLiteral("✓ Snapshot at 00:01");
    const QString here = QStringLiteral("Snapshot already here");
    QTest::newRow("play/pause 249 ms ago: ignored") << 1.0 << true << qint64(249) << 3.0 << 1 << first;
    QTest::newRow("play/pause 250 ms ago: pins") << 1.0 << true << qint64(250) << 3.0 << 2 << "✓ Snapshot at 00:03";
    QTest::newRow("last pin 399 ms ago: ignored") << 1.0 << false << qint64(399) << 3.0 << 1 << first;
    QTest::newRow("last pin 400 ms ago: pins") << 1.0 << false << qint64(400) << 3.0 << 2 << "✓ Snapshot at 00:03";
    QTest::newRow("0.70 s after a pin: refused") << 1.0 << false << qint64(5000) << 1.7 << 1 << here;
    QTest::newRow("0.70 s before a pin: refused") << 1.0 << false << qint64(5000) << 0.3 << 1 << here;
    QTest::newRow("0.75 s from a pin: pins") << 1.0 << false << qint64(5000) << 1.75 << 2 << first;
    QTest::newRow("2.5 s after a pin at 2.0 s: refused") << 2.0 << false << qint64(5000) << 2.5 << 1 << here;
}

void SessionViewerPinsTest::guards()
{
    QFETCH(double, firstAt);
    QFETCH(bool, playPauseBefore);
    QFETCH(qint64, afterMs);
    QFETCH(double, secondAt);
    QFETCH(int, pictures);
    QFETCH(QString, toast);

    const QString session = newSession("guard");
    SessionViewer viewer;
    qint64 clock = 0; // a clock that starts at 0 blocks nothing
    viewer.setPinClock([&clock] { return clock; });
    open(viewer, session);
    giveFrame(viewer);

    viewer.seekTo(firstAt);
    viewer.dropSnapshotAtPlayhead();
    settlePin(viewer);
    QCOMPARE(::pictures(session).size(), 1);

    if (playPauseBefore) {
        clock += 10000;
        viewer.onPlayPause();
        viewer.onPlayPause();
        QVERIFY(!viewer.isPlaying());
    }
    clock += afterMs;
    viewer.seekTo(secondAt);
    viewer.dropSnapshotAtPlayhead();
    settlePin(viewer);
    QCOMPARE(::pictures(session).size(), pictures);
    QCOMPARE(toastText(viewer), toast);
    const SessionFiles files = readByPython(session);
    QCOMPARE(files.session.value("screenshots").toArray().size(), pictures);
    QCOMPARE(files.meta.value("pins").toArray().size(), pictures);
}

void SessionViewerPinsTest::noFrameAsksToTryAgain()
{
    // Pins stored by an earlier opening count for the spacing too.
    const QByteArray stored = "{\"duration\": 4.0, \"screenshots\": [{\"timestamp\": 3.0, \"path\": \"x.jpg\", "
                              "\"source\": \"manual_pin\"}, {\"timestamp\": 1.0, \"path\": \"y.jpg\"}]}";
    const QString session = newSession("noframe", stored);
    SessionViewer viewer;
    qint64 clock = 0;
    viewer.setPinClock([&clock] { return clock; });
    open(viewer, session);
    QCOMPARE(viewer.pinTimes(), QList<double>{3.0});

    // No frame on the plain view and no recording left to decode a still from.
    QVERIFY(QFile::remove(session + "/recording.mp4"));
    viewer.seekTo(1.0);
    viewer.dropSnapshotAtPlayhead();
    settlePin(viewer);
    QCOMPARE(toastText(viewer), QStringLiteral("Frame not ready yet — try again"));
    QVERIFY(!toastUndo(viewer));
    QVERIFY(pictures(session).isEmpty());
    QCOMPARE(bytesOf(session + "/session.json"), stored);
    QCOMPARE(bytesOf(session + "/session_meta.json"), kMetaText);

    // The refused try did not start the wait between pins.
    giveFrame(viewer);
    viewer.dropSnapshotAtPlayhead();
    settlePin(viewer);
    QCOMPARE(pictures(session).size(), 1);

    // The stored pin at 3.0 s refuses 2.3 s.
    clock += 1000;
    viewer.seekTo(2.3);
    viewer.dropSnapshotAtPlayhead();
    settlePin(viewer);
    QCOMPARE(toastText(viewer), QStringLiteral("Snapshot already here"));
    QCOMPARE(pictures(session).size(), 1);
}

// A recap.json large enough to be read on a pool job: a pin before the
// read is in is refused and the file left as it was (the pin would have
// rewritten it with the pin alone); once the items are in, a pin joins them.
void SessionViewerPinsTest::pinWaitsForALargeRecap()
{
    const QString session = newSession("largerecap");
    QVERIFY(!session.isEmpty());
    QByteArray manifest = "{\"version\":1,\"items\":[";
    for (int i = 0; i < 3000; ++i) {
        if (i)
            manifest += ',';
        manifest += "{\"file\":\"shots/s" + QByteArray::number(i) + ".png\",\"sec\":" + QByteArray::number(i % 4)
            + ",\"title\":\"Shot " + QByteArray::number(i) + ' ' + QByteArray(80, 'x') + "\"}";
    }
    manifest += "]}";
    writeFile(session + "/recap.json", manifest);
    SessionViewer viewer;
    open(viewer, session);
    QVERIFY(viewer.isRecapReading());
    giveFrame(viewer);
    viewer.seekTo(1.5);
    viewer.dropSnapshotAtPlayhead();
    QVERIFY(!viewer.isPinPending());
    QCOMPARE(toastText(viewer), QStringLiteral("Snapshots are still loading — try again"));
    QVERIFY(pictures(session).isEmpty());
    QCOMPARE(bytesOf(session + "/recap.json"), manifest);

    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isRecapReading(), 30000);
    QCOMPARE(viewer.recap()->items().size(), recording::SessionRecap::kMaxRestoredItems);
    giveFrame(viewer);
    viewer.dropSnapshotAtPlayhead();
    settlePin(viewer);
    QCOMPARE(pictures(session).size(), 1);
    QCOMPARE(viewer.recap()->items().size(), recording::SessionRecap::kMaxRestoredItems + 1);
}

void SessionViewerPinsTest::clickOnThePictureOrKPins()
{
    const QString session = newSession("click");
    SessionViewer viewer;
    qint64 clock = 0;
    viewer.setPinClock([&clock] { return clock; });
    open(viewer, session);
    giveFrame(viewer);
    SoftwareVideoWidget *surface = surfaceOf(viewer);
    surface->resize(400, 400); // 320 x 240 fitted: bars above and below
    const QRect frame = surface->videoRect();
    QCOMPARE(frame, QRect(0, 50, 400, 300));

    viewer.seekTo(0.5);
    emit surface->clicked(QPoint(200, 20)); // on the bar
    settlePin(viewer);
    QVERIFY(pictures(session).isEmpty());
    emit surface->clicked(frame.center());
    settlePin(viewer);
    QCOMPARE(pictures(session).size(), 1);

    // K twice in a row makes one pin; Ctrl+K is not K.
    clock += 1000;
    viewer.seekTo(2.0);
    QTest::keyClick(&viewer, Qt::Key_K);
    settlePin(viewer);
    QTest::keyClick(&viewer, Qt::Key_K);
    settlePin(viewer);
    QCOMPARE(pictures(session).size(), 2);
    clock += 1000;
    viewer.seekTo(3.5);
    QTest::keyClick(&viewer, Qt::Key_K, Qt::ControlModifier);
    settlePin(viewer);
    QCOMPARE(pictures(session).size(), 2);
    QTest::keyClick(&viewer, Qt::Key_K);
    settlePin(viewer);
    QCOMPARE(pictures(session).size(), 3);

    // Only the last pin can be taken back, with Ctrl+Z as the notice says.
    QTest::keyClick(&viewer, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(pictures(session).size(), 2);
    QVERIFY(!viewer.canUndoPin());
    viewer.undoPin();
    QCOMPARE(pictures(session).size(), 2);
    QCOMPARE(readByPython(session).meta.value("pins").toArray().size(), 2);
}

void SessionViewerPinsTest::pinAndUndoOverOddFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content"); // null: missing
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("kept"); // the pin leaves it as it was
    QTest::newRow("session_meta.json missing") << "session_meta.json" << QByteArray() << false << false;
    QTest::newRow("session.json missing") << "session.json" << QByteArray() << false << false;
    QTest::newRow("session_meta.json not JSON") << "session_meta.json" << QByteArray("{\"pins\": [") << false
                                               << true;
    QTest::newRow("session.json a JSON list") << "session.json" << QByteArray("[1, 2, 3]\n") << false << true;
    QTest::newRow("session.json empty") << "session.json" << QByteArray("") << false << true;
    QTest::newRow("session_meta.json pins not a list")
        << "session_meta.json" << QByteArray("{\"pins\": {\"a\": 1}}") << false << true;
    QTest::newRow("session.json read-only") << "session.json" << kSessionText << true << true;
    QTest::newRow("session_meta.json read-only") << "session_meta.json" << kMetaText << true << true;
}

void SessionViewerPinsTest::pinAndUndoOverOddFiles()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(bool, readOnly);
    QFETCH(bool, kept);
    if (readOnly && !test::privateMounts().entered)
        QSKIP(test::privateMounts().reason.c_str());

    const bool isSession = file == QLatin1String("session.json");
    const QString other = isSession ? QStringLiteral("session_meta.json") : QStringLiteral("session.json");
    const QByteArray otherText = isSession ? kMetaText : kSessionText;
    const QString session = newSession("odd", isSession ? content : kSessionText, isSession ? kMetaText : content);
    const QString path = session + "/" + file;
    SessionViewer viewer;
    open(viewer, session);
    std::unique_ptr<ReadOnlyFile> lock;
    if (readOnly) {
        lock = std::make_unique<ReadOnlyFile>(path);
        QVERIFY(lock->ok());
    }
    const QStringList before = QDir(session).entryList(QDir::Files | QDir::Hidden | QDir::System);

    viewer.seekTo(1.0);
    giveFrame(viewer);
    viewer.dropSnapshotAtPlayhead();
    settlePin(viewer);
    const QStringList shots = pictures(session);
    QCOMPARE(shots.size(), 1);
    const QString picture = QDir::cleanPath(session + "/screenshots/" + shots.first());
    // The other file and the recap get the pin all the same.
    const SessionFiles files = readByPython(session);
    if (isSession)
        QCOMPARE(files.meta.value("pins").toArray().size(), 1);
    else
        QCOMPARE(files.session.value("screenshots").toArray().size(), 1);
    QVERIFY(recapListsPicture(files, picture));
    if (kept) {
        QCOMPARE(bytesOf(path), content.isNull() ? QByteArray("<missing>") : content);
        QCOMPARE(toastText(viewer), QStringLiteral("✓ Snapshot at 00:01 · %1 not updated").arg(file));
    } else {
        // A missing file is made, holding the pin alone.
        const QJsonObject &made = isSession ? files.session : files.meta;
        QCOMPARE(made.keys(), QStringList{isSession ? "screenshots" : "pins"});
        QCOMPARE(toastText(viewer), QStringLiteral("✓ Snapshot at 00:01"));
    }
    QVERIFY(toastUndo(viewer));
    // Nothing half-written lies about: no temporary files beside them.
    QStringList after = QDir(session).entryList(QDir::Files | QDir::Hidden | QDir::System);
    after.removeAll("recap.json");
    if (!kept)
        after.removeAll(file);
    QStringList expected = before;
    expected.removeAll("recap.json");
    QCOMPARE(after, expected);

    // The pin never got into the odd file, so taking it back leaves that
    // file alone without a word.
    const QString pinToast = toastText(viewer);
    viewer.undoPin();
    QCOMPARE(bytesOf(path), content.isNull() ? QByteArray("<missing>") : content);
    QCOMPARE(bytesOf(session + "/" + other), otherText);
    QVERIFY(!QFileInfo::exists(picture));
    QVERIFY(!recapListsPicture(readByPython(session), picture));
    QCOMPARE(toastText(viewer), pinToast);
}

void SessionViewerPinsTest::undoAfterTheFilesChanged()
{
    const QString session = newSession("changed");
    SessionViewer viewer;
    qint64 clock = 0;
    viewer.setPinClock([&clock] { return clock; });
    open(viewer, session);
    giveFrame(viewer);
    viewer.seekTo(2.0);
    viewer.dropSnapshotAtPlayhead();
    settlePin(viewer);
    const QString picture = QDir::cleanPath(session + "/screenshots/" + pictures(session).value(0));

    // Someone else added to session.json since, and session_meta.json went.
    QJsonObject json = readByPython(session).session;
    QJsonArray shots = json.value("screenshots").toArray();
    shots.prepend(QJsonObject{{"path", "other.jpg"}, {"timestamp", 1.0}});
    json.insert("screenshots", shots);
    json.insert("added", "later");
    writeFile(session + "/session.json", QJsonDocument(json).toJson());
    QVERIFY(QFile::remove(session + "/session_meta.json"));

    viewer.undoPin();
    const QJsonObject now = readByPython(session).session;
    QCOMPARE(now.value("added").toString(), QStringLiteral("later"));
    QCOMPARE(now.value("screenshots").toArray(), (QJsonArray{QJsonObject{{"path", "other.jpg"}, {"timestamp", 1.0}}}));
    QVERIFY(!QFileInfo::exists(session + "/session_meta.json")); // not made again
    QVERIFY(!QFileInfo::exists(picture));

    // A file that stopped being JSON is left alone.
    clock += 1000;
    viewer.seekTo(3.0);
    viewer.dropSnapshotAtPlayhead();
    settlePin(viewer);
    QCOMPARE(pictures(session).size(), 1);
    writeFile(session + "/session.json", "garbage");
    viewer.undoPin();
    QCOMPARE(bytesOf(session + "/session.json"), QByteArray("garbage"));
    QVERIFY(readByPython(session).meta.value("pins").toArray().isEmpty());
    QVERIFY(pictures(session).isEmpty());
    QCOMPARE(toastText(viewer), QStringLiteral("Snapshot removed · session.json not updated"));

    // A file that became read-only keeps the pin, and the user is told.
    if (!test::privateMounts().entered)
        QSKIP(test::privateMounts().reason.c_str());
    clock += 1000;
    writeFile(session + "/session.json", kSessionText);
    viewer.seekTo(1.0);
    viewer.dropSnapshotAtPlayhead();
    settlePin(viewer);
    const QByteArray pinned = bytesOf(session + "/session_meta.json");
    {
        ReadOnlyFile lock(session + "/session_meta.json");
        QVERIFY(lock.ok());
        viewer.undoPin();
    }
    QCOMPARE(bytesOf(session + "/session_meta.json"), pinned);
    QVERIFY(pictures(session).isEmpty());
    QCOMPARE(toastText(viewer), QStringLiteral("Snapshot removed · session_meta.json not updated"));
}

void SessionViewerPinsTest::linksInTheScreenshotsFolder()
{
    QTemporaryDir outside;
    const QString target = outside.filePath("precious.jpg");
    writeFile(target, "keep me");

    // The pin's picture replaced by a link: the link goes, its target stays.
    {
        const QString session = newSession("link");
        SessionViewer viewer;
        open(viewer, session);
        giveFrame(viewer);
        viewer.seekTo(1.0);
        viewer.dropSnapshotAtPlayhead();
        settlePin(viewer);
        const QString picture = QDir::cleanPath(session + "/screenshots/" + pictures(session).value(0));
        QVERIFY(QFile::remove(picture));
        QVERIFY(QFile::link(target, picture));
        viewer.undoPin();
        QVERIFY(!QFileInfo(picture).isSymLink());
        QCOMPARE(bytesOf(target), QByteArray("keep me"));
    }
    // The folder swapped for a link to another one after the pin: nothing
    // is deleted there.
    {
        const QString session = newSession("moved");
        SessionViewer viewer;
        open(viewer, session);
        giveFrame(viewer);
        viewer.seekTo(1.0);
        viewer.dropSnapshotAtPlayhead();
        settlePin(viewer);
        const QString name = pictures(session).value(0);
        const QString elsewhere = outside.filePath("shots");
        QVERIFY(QDir().rename(session + "/screenshots", elsewhere));
        QVERIFY(QFile::link(elsewhere, session + "/screenshots"));
        viewer.undoPin();
        QVERIFY(QFileInfo::exists(elsewhere + "/" + name));
        QCOMPARE(bytesOf(session + "/session.json"), kSessionText);
    }
    // A screenshots link leading out of the session takes no pin at all.
    {
        const QString session = newSession("outlink");
        const QString elsewhere = outside.filePath("out");
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QFile::link(elsewhere, session + "/screenshots"));
        SessionViewer viewer;
        open(viewer, session);
        giveFrame(viewer);
        viewer.seekTo(1.0);
        viewer.dropSnapshotAtPlayhead();
        settlePin(viewer);
        QVERIFY(QDir(elsewhere).isEmpty());
        QCOMPARE(bytesOf(session + "/session.json"), kSessionText);
        QVERIFY(!viewer.canUndoPin());
    }
}

void SessionViewerPinsTest::labelFromTheTextRecogniser_data()
{
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("at");
    QTest::addColumn<QString>("label");
    QTest::addColumn<qint64>("tMs");
    QTest::addColumn<int>("calls");
    const QString longLine = QStringLiteral("Quarterly results for the northern region, second half, final ") + "tail";
    QTest::newRow("first non-empty line, trimmed")
        << true << "\n\n   Revenue up  \nsecond line" << 1.0 << "Revenue up" << qint64(1000) << 1;
    QTest::newRow("cut to 60 characters") << true << longLine << 1.0 << longLine.left(60).trimmed() << qint64(1000)
                                          << 1;
    QTest::newRow("finds nothing") << true << " \n \n" << 1.0 << "Pinned at 00:01" << qint64(1000) << 1;
    QTest::newRow("unavailable: never asked") << false << "Revenue" << 1.0 << "Pinned at 00:01" << qint64(1000) << 0;
    QTest::newRow("milliseconds truncated") << false << "" << 2.999 << "Pinned at 00:02" << qint64(2999) << 0;
}

void SessionViewerPinsTest::labelFromTheTextRecogniser()
{
    QFETCH(bool, available);
    QFETCH(QString, text);
    QFETCH(double, at);
    QFETCH(QString, label);
    QFETCH(qint64, tMs);
    QFETCH(int, calls);

    const QString session = newSession("ocr");
    StandInOcr ocr;
    ocr.available = available;
    ocr.text = text;
    SessionViewer viewer;
    viewer.setOcrEngine(&ocr);
    open(viewer, session);
    giveFrame(viewer);
    viewer.seekTo(at);
    viewer.dropSnapshotAtPlayhead();
    settlePin(viewer);
    QCOMPARE(ocr.calls.load(), calls);
    const SessionFiles files = readByPython(session);
    const QJsonObject shot = files.session.value("screenshots").toArray().first().toObject();
    const QJsonObject pin = files.meta.value("pins").toArray().first().toObject();
    QCOMPARE(shot.value("label").toString(), label);
    QCOMPARE(pin.value("label").toString(), label);
    QCOMPARE(shot.value("timestamp").toDouble(), at);
    QCOMPARE(qint64(pin.value("t_ms").toDouble()), tMs);
}

// The composite's still frame (an ffmpeg decode of seconds in an edited
// project), its JPEG and its label are made on a pool job: the call returns
// with nothing written yet and a second pin refused, and the files land when
// the job is back. A viewer that goes, or opens another take, meanwhile
// gets nothing written into either folder.
void SessionViewerPinsTest::pinIsMadeOnAPoolJob_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::newRow("nothing") << "";
    QTest::newRow("the viewer goes") << "destroyed";
    QTest::newRow("another take") << "another take";
}

void SessionViewerPinsTest::pinIsMadeOnAPoolJob()
{
    QFETCH(QString, meanwhile);
    const QString session = newSession("pool");
    const QString other = newSession("other");
    auto viewer = std::make_unique<SessionViewer>();
    qint64 clock = 0;
    viewer->setPinClock([&clock] { return clock; });
    open(*viewer, session);
    viewer->seekTo(2.0);
    viewer->dropSnapshotAtPlayhead();
    QVERIFY(viewer->isPinPending());
    QVERIFY(pictures(session).isEmpty());
    QCOMPARE(bytesOf(session + "/session.json"), kSessionText);
    clock += 1000;
    viewer->seekTo(3.0);
    viewer->dropSnapshotAtPlayhead(); // refused: one pin at a time
    if (meanwhile.isEmpty()) {
        settlePin(*viewer);
        QCOMPARE(pictures(session).size(), 1);
        QCOMPARE(viewer->pinTimes(), QList<double>{2.0});
        return;
    }
    if (meanwhile == "destroyed") {
        viewer.reset();
    } else {
        viewer->loadSession(other);
        QVERIFY(!viewer->isPinPending());
    }
    QVERIFY(handoff::waitForDone(*QThreadPool::globalInstance(), 60000));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(pictures(session).isEmpty());
    QVERIFY(pictures(other).isEmpty());
    QCOMPARE(bytesOf(session + "/session.json"), kSessionText);
    QCOMPARE(bytesOf(other + "/session.json"), kSessionText);
    if (viewer)
        QVERIFY(viewer->pinTimes().isEmpty());
}

VELMARINTH_TEST_MAIN_FIRST(SessionViewerPinsTest, QApplication, velmarinth::test::enterPrivateMounts())
#include "tst_session_viewer_pins.moc"
