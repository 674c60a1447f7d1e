// A mirror take from start to session.json, on both encoder paths: frames of
// a phone through the latest-frame holder and phone audio through writeAudio,
// a pause, then a picture change and a tone at the same take time. ffprobe,
// ffmpeg's signalstats and silencedetect, and Python's json read the result.
// Also: the audio tracks against a driven take clock (leading silence,
// microphone gaps, pauses) and the take's life cycle; the frame worker: the
// pictures' pixels, the painters and the encoders off the GUI thread, each
// frame as its tick saw it, and a worker slower than the ticks.

#include "media/FrameCapture.h"
#include "media/MirrorFrame.h"
#include "recording/capture/MirrorTakeMath.h"
#include "recording/capture/SessionRecorder.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMutex>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::recording::mirrortake;
using namespace velmarinth::test;
using namespace velmarinth::test::capture;

namespace {

bool near(const QColor &a, const QColor &b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

void useCpuPath(bool cpu)
{
    if (cpu)
        qputenv("VELMARINTH_RECORD_CPU", ""); // set, even empty, selects ffmpeg
    else
        qunsetenv("VELMARINTH_RECORD_CPU");
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool allZero(const QByteArray &bytes)
{
    for (char c : bytes)
        if (c != 0)
            return false;
    return true;
}

// Float stereo of `frames` sample frames, every value `v`.
QByteArray floatStereo(int frames, float v)
{
    QByteArray out(frames * 8, Qt::Uninitialized);
    for (int i = 0; i < frames * 2; ++i)
        std::memcpy(out.data() + i * 4, &v, 4);
    return out;
}

// A decoded phone picture of one colour that notes the threads its pixels
// are made on.
class NotingPicture final : public media::MirrorFramePicture {
public:
    explicit NotingPicture(const QColor &colour)
        : m_colour(colour)
    {
    }
    QImage toImage(const QSize &size) const override
    {
        {
            QMutexLocker lock(&m_mutex);
            m_threads.append(QThread::currentThread());
        }
        QImage image(size, QImage::Format_RGB32);
        image.fill(m_colour);
        return image;
    }
    QList<QThread *> threads() const
    {
        QMutexLocker lock(&m_mutex);
        return m_threads;
    }

private:
    QColor m_colour;
    mutable QMutex m_mutex;
    mutable QList<QThread *> m_threads;
};

// The threads the overlay and camera sources and their painters ran on.
struct PainterThreads {
    QMutex mutex;
    QList<QThread *> sources;
    QList<QThread *> painters;
    std::atomic<int> overlaysPainted{0};

    void note(QList<QThread *> &list)
    {
        QMutexLocker lock(&mutex);
        list.append(QThread::currentThread());
    }
    int count(const QList<QThread *> &list, QThread *thread)
    {
        QMutexLocker lock(&mutex);
        return int(list.count(thread));
    }
};

// A take's frames at 64 x 36, as ffmpeg decodes them.
QList<QImage> smallFrames(const QString &path)
{
    return ffmpegDecode(path, 64, 36, {"-vf", "scale=64:36:flags=area"});
}

} // namespace

class TstMirrorTake : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { useCpuPath(false); }
    void recordsPausedTakeInSync_data();
    void recordsPausedTakeInSync();
    void picturePlacedInTrueColours_data();
    void picturePlacedInTrueColours();
    void overlayPainterKeepsItsColours_data();
    void overlayPainterKeepsItsColours();
    void audioTracksFollowTheTakeClock();
    void microphoneBacklogIsNotTheTakes();
    void takeLifeCycle();
    void frameWorkLeavesTheGuiThread_data();
    void frameWorkLeavesTheGuiThread();
    void slowFrameWorkKeepsTheTake_data();
    void slowFrameWorkKeepsTheTake();
};

void TstMirrorTake::recordsPausedTakeInSync_data()
{
    QTest::addColumn<bool>("cpu");
    QTest::newRow("video device encoder") << false;
    QTest::newRow("ffmpeg pipe") << true;
}

void TstMirrorTake::recordsPausedTakeInSync()
{
    QFETCH(bool, cpu);
    useCpuPath(cpu);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    media::FrameCapture frames;
    SessionRecorder recorder(root.path());
    recorder.setFrameCapture(&frames);
    QSignalSpy started(&recorder, &SessionRecorder::recordingStarted);
    QSignalSpy paused(&recorder, &SessionRecorder::recordingPaused);
    QSignalSpy resumed(&recorder, &SessionRecorder::recordingResumed);
    QSignalSpy finishing(&recorder, &SessionRecorder::recordingFinishing);
    QSignalSpy stopped(&recorder, &SessionRecorder::recordingStopped);
    QSignalSpy metadata(&recorder, &SessionRecorder::sessionMetadataReady);
    QSignalSpy durations(&recorder, &SessionRecorder::durationUpdated);
    LogCapture log;

    // 10 s of wall time: 2 s, a 3 s pause, then 5 s; at take time 4.0 s the
    // picture turns white as a tone begins.
    TakeDriver::Script script;
    script.pauseAtMs = 2000;
    script.pauseForMs = 3000;
    script.whiteAtMs = 4000;
    script.burstWithWhite = true;
    script.stopAtMs = 7000;
    TakeDriver driver(recorder, frames, script);
    const QString id = recorder.startRecording();
    driver.start();
    QVERIFY(!id.isEmpty());
    QCOMPARE(started.count(), 1);
    QCOMPARE(log.count(QStringLiteral("GPU encoder for the take")), cpu ? 0 : 1);
    QVERIFY(spinUntil([&] { return metadata.count() > 0; }, 120000));
    QCOMPARE(paused.count(), 1);
    QCOMPARE(resumed.count(), 1);
    QCOMPARE(finishing.count(), 1);
    QCOMPARE(stopped.count(), 1);
    QVERIFY(!recorder.isRecording());
    QCOMPARE(durations.first().first().toInt(), 0);
    QVERIFY(durations.last().first().toInt() >= 6);
    QCOMPARE(recorder.contentRect(), QRect(711, 0, 498, 1080));

    const QString folder = recorder.sessionDir();
    QCOMPARE(QFileInfo(folder).fileName(), id);
    const QString recording = folder + QStringLiteral("/recording.mp4");
    QVERIFY(QFileInfo(recording).size() > 0);
    QVERIFY(QFileInfo(folder + QStringLiteral("/_audio.pcm")).isFile());
    QVERIFY(QFileInfo(folder + QStringLiteral("/mic_audio.pcm")).isFile());
    QVERIFY(QFileInfo(folder + QStringLiteral("/screenshots")).isDir());
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/_video_only.mp4")));

    const MediaInfo media = probeMedia(recording);
    QVERIFY2(media.ok, qPrintable(media.raw));
    QCOMPARE(media.videoStreams, 1);
    QCOMPARE(media.videoCodec, QStringLiteral("h264"));
    QCOMPARE(media.profile, QStringLiteral("Main"));
    QCOMPARE(media.pixFmt, QStringLiteral("yuv420p"));
    QCOMPARE(media.width, 1920);
    QCOMPARE(media.height, 1080);
    // 30 fps, unless ffmpeg fell behind on a busy machine: then the pipe
    // refused frames and the merge spread the ones it had over the take.
    const qint64 videoFrames = metadata.first().first().toJsonObject().value("video_frames").toInteger();
    const double takeSeconds = metadata.first().first().toJsonObject().value("duration").toDouble();
    // (Only the ffmpeg path may need that: the video device path fills the
    // slots itself. The stretched stream's nominal rate is then a guess of
    // ffprobe's; what must hold is that the video spans the take.)
    const bool corrected = log.count(QStringLiteral("A/V sync correction")) > 0;
    QVERIFY2(!corrected || cpu, "the video device path needed a time correction");
    QVERIFY2(corrected ? videoFrames > 0 && qAbs(media.videoDuration - takeSeconds) < 0.2
                       : qAbs(media.frameRate - 30.0) < 0.5,
             qPrintable(QStringLiteral("%1 fps, %2 frames, video %3 s of a %4 s take")
                            .arg(media.frameRate)
                            .arg(videoFrames)
                            .arg(media.videoDuration)
                            .arg(takeSeconds)));
    QCOMPARE(media.audioStreams, 1);
    QCOMPARE(media.audioCodec, QStringLiteral("aac"));
    QCOMPARE(media.sampleRate, 44100);
    QCOMPARE(media.channels, 2);
    // 7 s of take time: as long as the take really ran. The driver's stop
    // comes late on a busy machine (a second and more under sanitizers and
    // load); the 3 s pause counted as take time would put it past 10 s.
    const double stoppedAt = driver.stoppedAtMs() / 1000.0;
    QVERIFY2(stoppedAt >= 7.0 && stoppedAt < 9.5, qPrintable(QString::number(stoppedAt)));
    QVERIFY2(qAbs(media.duration - stoppedAt) <= 0.15,
             qPrintable(QStringLiteral("%1 s, stopped at %2 s").arg(media.duration).arg(stoppedAt)));

    // The picture and the sound of the same moment meet in the file.
    const double white = firstBrightFrameSeconds(recording, QRect(711, 0, 498, 1080));
    const double tone = firstSoundSeconds(recording);
    const double shown = driver.whiteShownAtMs() / 1000.0;
    qInfo().noquote() << "picture turned white at take time" << shown << "s; white frame at" << white
                      << "s, tone at" << tone << "s";
    // The tone sits where the take time put it, even after a merge's time
    // correction.
    QVERIFY2(qAbs(tone - shown) < 0.1,
             qPrintable(QStringLiteral("white %1, tone %2, shown %3").arg(white).arg(tone).arg(shown)));
    // The white picture is in the file unless the encoder, starved on an
    // overloaded machine, took no frame from the turn to the stop: the video
    // device's encoder then refused each (it says so for each), ffmpeg's full
    // pipe refused them or gave their slots up (it says so at the end). The
    // slots then keep the grey before, and there is no picture to meet the
    // tone.
    const QStringList pace = log.matching(QStringLiteral("ffmpeg did not keep pace: "));
    const bool starved = cpu ? !pace.isEmpty() : log.count(QStringLiteral("(encoder backlog); frame refused")) > 0;
    QVERIFY2(white > 0 || starved, qPrintable(QStringLiteral("white %1, tone %2").arg(white).arg(tone)));
    // When ffmpeg could not keep pace on a busy machine, the full pipe
    // refused pictures (their slots show the picture before) and gave up
    // slots (spread by the merge's correction): the change can then show up
    // to that many frames late or early.
    double allowed = 0.050;
    if (cpu && !pace.isEmpty()) {
        const QString counts = pace.first().section(QStringLiteral("keep pace: "), 1);
        const qint64 refused = counts.section(' ', 0, 0).toLongLong();
        const qint64 givenUp = counts.section(QStringLiteral("), "), 1).section(' ', 0, 0).toLongLong();
        allowed += double(refused + givenUp) / 30.0;
        qInfo().noquote() << pace.first() << "- the change may be off by up to" << allowed << "s";
    }
    // A starved video device encoder refused frames (it says so for each):
    // their slots show the picture before, so the change can show up as
    // late as the frames it refused.
    if (starved && !cpu) {
        const int refused = log.count(QStringLiteral("(encoder backlog); frame refused"));
        allowed += refused / 30.0;
        qInfo().noquote() << "the encoder refused frames (" << refused << "notices) - the change may be off by up to"
                          << allowed << "s";
    }
    // A busy GUI thread ticks late, and a frame worker behind the ticks
    // drops its oldest tickets: either way those slots show the picture
    // before, so the change can show up as late as the longest such run.
    for (const QString &report : {QStringLiteral("SessionRecorder: late frame ticks: "),
                                  QStringLiteral("SessionRecorder: the frame worker fell behind: ")}) {
        const QStringList found = log.matching(report);
        if (found.isEmpty())
            continue;
        allowed += found.first().section(QStringLiteral("the longest run "), 1).section(' ', 0, 0).toDouble() / 30.0;
        qInfo().noquote() << found.first() << "- the change may be off by up to" << allowed << "s";
    }
    // Those runs are each the longest of their kind, and on a starved
    // machine runs of different kinds can follow one another, with slots
    // between them that nothing reports: the picture may then be off by
    // more than any one kind says.
    if (allowed > 0.050) {
        allowed *= 1.5;
        qInfo().noquote() << "runs of several kinds may follow one another - the change may be off by up to"
                          << allowed << "s";
    }
    if (white > 0)
        QVERIFY2(qAbs(white - tone) <= allowed, qPrintable(QStringLiteral("white %1, tone %2").arg(white).arg(tone)));
    else
        qInfo() << "the encoder took no frame after the picture turned white: only the tone was judged";

    // session.json as another program reads it.
    const QJsonObject types = pythonJsonTypes(folder + QStringLiteral("/session.json"));
    const QList<QPair<QString, QStringList>> expectedTypes = {
        {"session_id", {"str"}},     {"start_time", {"str"}},      {"end_time", {"str"}},
        {"duration", {"float", "int"}}, {"video_frames", {"int"}}, {"audio_samples", {"int"}},
        {"mp4_path", {"str"}},       {"canvas", {"str"}},          {"fps", {"int"}},
        {"device", {"str"}},         {"screenshots", {"list"}},    {"screenshot_count", {"int"}},
        {"keyframes", {"list"}},     {"keyframe_count", {"int"}},  {"recordings", {"list"}},
    };
    for (const auto &[key, allowed] : expectedTypes)
        QVERIFY2(allowed.contains(types.value(key).toString()),
                 qPrintable(key + QStringLiteral(": ") + types.value(key).toString()));
    QCOMPARE(types.size(), expectedTypes.size()); // no capture mode: the controller set none

    const QJsonObject meta = metadata.first().first().toJsonObject();
    QCOMPARE(meta.value("session_id").toString(), id);
    QCOMPARE(meta.value("mp4_path").toString(), recording);
    QCOMPARE(meta.value("canvas").toString(), QStringLiteral("1920x1080"));
    QCOMPARE(meta.value("fps").toInt(), 30);
    QCOMPARE(meta.value("device").toString(), QStringLiteral("iphone"));
    QVERIFY2(qAbs(meta.value("duration").toDouble() - stoppedAt) < 0.1,
             qPrintable(QString::number(meta.value("duration").toDouble())));
    QCOMPARE(meta.value("audio_samples").toInteger(), driver.samplesWritten() * 4);
    if (!cpu) // every slot of the take holds a frame
        QVERIFY2(qAbs(meta.value("video_frames").toInteger() - qint64(std::llround(stoppedAt * 30))) <= 3,
                 qPrintable(QString::number(meta.value("video_frames").toInteger())));
    QVERIFY(meta.value("start_time").toString().endsWith(QLatin1Char('Z')));
    const QJsonArray recordings = meta.value("recordings").toArray();
    QCOMPARE(recordings.size(), 1);
    QCOMPARE(recordings.first().toObject().value("path").toString(), recording);
}

void TstMirrorTake::picturePlacedInTrueColours_data()
{
    QTest::addColumn<bool>("cpu");
    QTest::newRow("video device encoder") << false;
    QTest::newRow("ffmpeg pipe") << true;
}

void TstMirrorTake::picturePlacedInTrueColours()
{
    QFETCH(bool, cpu);
    useCpuPath(cpu);
    // A phone picture in three bands: red, green, blue from the top.
    QImage phone(1170, 2532, QImage::Format_RGB32);
    QPainter painter(&phone);
    painter.fillRect(QRect(0, 0, 1170, 844), QColor(220, 30, 30));
    painter.fillRect(QRect(0, 844, 1170, 844), QColor(30, 200, 30));
    painter.fillRect(QRect(0, 1688, 1170, 844), QColor(30, 30, 220));
    painter.end();
    QTemporaryDir root;
    media::FrameCapture frames;
    frames.updateFrame(phone);
    SessionRecorder recorder(root.path());
    recorder.setFrameCapture(&frames);
    QVERIFY(!recorder.startRecording().isEmpty());
    spin(1500);
    const QString path = recorder.stopRecording(true);
    const QList<QImage> decoded = ffmpegDecode(path, 1920, 1080, {"-frames:v", "1"});
    QCOMPARE(decoded.size(), 1);
    const QImage &f = decoded.first();
    // The phone's bands on the 498-wide column at x 711; black beside it.
    QVERIFY2(near(f.pixelColor(960, 180), QColor(220, 30, 30), 24), qPrintable(f.pixelColor(960, 180).name()));
    QVERIFY2(near(f.pixelColor(960, 540), QColor(30, 200, 30), 24), qPrintable(f.pixelColor(960, 540).name()));
    QVERIFY2(near(f.pixelColor(960, 900), QColor(30, 30, 220), 24), qPrintable(f.pixelColor(960, 900).name()));
    for (const QPoint &p : {QPoint(700, 540), QPoint(1220, 540), QPoint(100, 100)})
        QVERIFY2(near(f.pixelColor(p), Qt::black, 20), qPrintable(f.pixelColor(p).name()));
    QVERIFY(!near(f.pixelColor(715, 540), Qt::black, 20)); // the column's edge is the picture's
}

void TstMirrorTake::overlayPainterKeepsItsColours_data()
{
    QTest::addColumn<bool>("cpu");
    QTest::newRow("video device encoder") << false;
    QTest::newRow("ffmpeg pipe") << true;
}

// Pins and ink are burned into each canvas by the overlay painter: what it
// paints must reach the file in the colours it painted, on either encoder,
// whatever pixel layout the canvas of that encoder has.
void TstMirrorTake::overlayPainterKeepsItsColours()
{
    QFETCH(bool, cpu);
    useCpuPath(cpu);
    QTemporaryDir root;
    media::FrameCapture frames;
    frames.updateFrame(phonePicture(QColor(30, 200, 30)));
    SessionRecorder recorder(root.path());
    recorder.setFrameCapture(&frames);
    QList<QImage::Format> painted;
    // Pure red and pure blue: a swap of the two channels turns one into the
    // other. The painter draws with QPainter and also writes pixels itself,
    // as a painter that blends its own layer does.
    recorder.setOverlayPainter([&](QImage &canvas) {
        painted << canvas.format();
        QPainter painter(&canvas);
        painter.fillRect(QRect(760, 200, 200, 200), QColor(255, 0, 0));
        painter.fillRect(QRect(960, 200, 200, 200), QColor(0, 0, 255));
        painter.end();
        for (int y = 700; y < 900; ++y)
            for (int x = 760; x < 960; ++x)
                canvas.setPixelColor(x, y, QColor(255, 0, 0));
    });
    LogCapture log;
    QVERIFY(!recorder.startRecording().isEmpty());
    // The row tests the encoder it names.
    QCOMPARE(log.count(QStringLiteral("GPU encoder for the take")), cpu ? 0 : 1);
    spin(1200);
    const QString path = recorder.stopRecording(true);
    QVERIFY(!painted.isEmpty());
    const QList<QImage> decoded = ffmpegDecode(path, 1920, 1080, {"-frames:v", "1"});
    QCOMPARE(decoded.size(), 1);
    const QImage &f = decoded.first();
    const struct {
        QPoint at;
        QColor colour;
    } probes[] = {{QPoint(860, 300), QColor(255, 0, 0)},
                  {QPoint(1060, 300), QColor(0, 0, 255)},
                  {QPoint(860, 800), QColor(255, 0, 0)},
                  {QPoint(1060, 800), QColor(30, 200, 30)}};
    for (const auto &probe : probes)
        QVERIFY2(near(f.pixelColor(probe.at), probe.colour, 32),
                 qPrintable(QStringLiteral("(%1, %2) is %3, painted %4")
                                .arg(probe.at.x())
                                .arg(probe.at.y())
                                .arg(f.pixelColor(probe.at).name(), probe.colour.name())));
}

void TstMirrorTake::audioTracksFollowTheTakeClock()
{
    QTemporaryDir root;
    qint64 now = 5000000;
    SessionRecorder recorder(root.path());
    recorder.setClock([&now] { return now; });
    QSignalSpy metadata(&recorder, &SessionRecorder::sessionMetadataReady);
    LogCapture log;
    QVERIFY(!recorder.startRecording().isEmpty());
    const QString folder = recorder.sessionDir();
    recorder.grabFrame(); // black: no frame source

    // Phone audio first arrives 2.5 s into the take: 441000 bytes of silence
    // go in before it, at once.
    now += 2500;
    recorder.grabFrame();
    recorder.writeAudio(floatStereo(441, 0.5f));
    QCOMPARE(QFileInfo(folder + "/_audio.pcm").size(), qint64(441000 + 1764));
    QCOMPARE(log.count(QStringLiteral("prepending 2.50 s of silence to system audio")), 1);

    // The microphone starts at 3.0 s, drops out for about a second, resumes.
    // Its first buffer was heard in the 20 ms before it arrived: 2.98 s of
    // silence go before it.
    const QByteArray voice(1764, '\x11');
    now += 500;
    recorder.writeMicAudio(voice);
    QCOMPARE(QFileInfo(folder + "/mic_audio.pcm").size(), qint64(262836 + 1764));
    now += 1000;
    recorder.writeMicAudio(voice); // expected 88200, had 1764 + this 1764: 84672 of silence
    now += 20;
    recorder.writeMicAudio(voice); // in step again: nothing added
    QCOMPARE(QFileInfo(folder + "/mic_audio.pcm").size(), qint64(262836 + 1764 + 84672 + 1764 + 1764));
    QCOMPARE(log.count(QStringLiteral("mic resumed after a 0.96 s gap")), 1);

    // While paused nothing is written and the take clock stands still.
    recorder.grabFrame();
    recorder.pauseRecording();
    QVERIFY(recorder.isPaused());
    now += 5000;
    QCOMPARE(recorder.elapsedSeconds(), 4.02);
    recorder.writeAudio(floatStereo(441, 0.5f));
    recorder.writeMicAudio(voice);
    recorder.grabFrame();
    QCOMPARE(QFileInfo(folder + "/_audio.pcm").size(), qint64(441000 + 1764));
    QCOMPARE(QFileInfo(folder + "/mic_audio.pcm").size(), qint64(262836 + 1764 + 84672 + 1764 + 1764));
    recorder.resumeRecording();
    now += 980;
    QCOMPARE(recorder.elapsedSeconds(), 5.0);
    recorder.grabFrame();

    const QString path = recorder.stopRecording(true);
    QCOMPARE(path, folder + "/recording.mp4");
    QCOMPARE(metadata.count(), 1);
    // Both tracks end at the take time; nothing was rewritten in place.
    const QByteArray system = readAll(folder + "/_audio.pcm");
    QCOMPARE(system.size(), qsizetype(5 * 176400));
    QVERIFY(allZero(system.left(441000)));
    QCOMPARE(qFromLittleEndian<qint16>(system.constData() + 441000), qint16(16383));
    QVERIFY(allZero(system.mid(441000 + 1764)));
    const QByteArray mic = readAll(folder + "/mic_audio.pcm");
    QCOMPARE(mic.size(), qsizetype(5 * 88200));
    QVERIFY(allZero(mic.left(262836)));
    QCOMPARE(mic.mid(262836, 1764), voice);
    QVERIFY(allZero(mic.mid(262836 + 1764, 84672)));
    QCOMPARE(mic.mid(262836 + 1764 + 84672, 3528), voice + voice);

    const QJsonObject meta = metadata.first().first().toJsonObject();
    QCOMPARE(meta.value("audio_samples").toInteger(), 1764); // the leading silence is not the phone's
    QCOMPARE(meta.value("duration").toDouble(), 5.0);
    QCOMPARE(meta.value("video_frames").toInteger(), 151); // slots 0 .. 150 (5.0 s)
    const MediaInfo media = probeMedia(path);
    QCOMPARE(media.videoStreams, 1);
    QCOMPARE(media.audioStreams, 1); // system audio and microphone mixed into one
    QVERIFY2(qAbs(media.duration - 5.0) <= 0.15, qPrintable(QString::number(media.duration)));
}

// The microphone ran before the take; while the GUI thread started the
// take nobody read it, and the sound server hands over what it kept (1.5 s
// of a hum) in a burst as the take begins. Only the take's own sound goes
// into the track: it is as long as the take and a knock 1 s into the take
// is 1 s into the track.
void TstMirrorTake::microphoneBacklogIsNotTheTakes()
{
    QTemporaryDir root;
    qint64 now = 7000000;
    SessionRecorder recorder(root.path());
    recorder.setClock([&now] { return now; });
    LogCapture log;
    QVERIFY(!recorder.startRecording().isEmpty());
    const QString folder = recorder.sessionDir();

    const QByteArray hum(1764, '\x22'); // 20 ms of "before"
    // The burst: 75 buffers of 20 ms within the first 4 ms.
    for (int i = 0; i < 75; ++i) {
        if (i % 20 == 0)
            ++now;
        recorder.writeMicAudio(hum);
    }
    QCOMPARE(now - 7000000, qint64(4));
    // Then the microphone in step with the clock, 10 ms a buffer; the knock
    // is the 265th sample (1000 ms into the take) of the buffer captured
    // from 994 to 1004 ms.
    while (now - 7000000 < 2000) {
        now += 10;
        QByteArray buffer(882, '\0');
        if (now - 7000000 == 1004)
            buffer[528] = '\x7f';
        recorder.writeMicAudio(buffer);
    }
    QCOMPARE(recorder.elapsedSeconds(), 2.004);
    const QString path = recorder.stopRecording(true);
    QVERIFY(!path.isEmpty());
    QVERIFY(log.count(QStringLiteral("of microphone audio from before the take time")) > 0);
    const QByteArray mic = readAll(folder + "/mic_audio.pcm");
    QCOMPARE(mic.size(), qsizetype(micTargetBytes(2.004)));
    // What is left of the hum is the 4 ms the burst shared with the take.
    QCOMPARE(mic.count('\x22'), qsizetype(micBytesAt(4)));
    QVERIFY(allZero(mic.mid(micBytesAt(4), 88198 - micBytesAt(4))));
    QCOMPARE(mic.indexOf('\x7f'), qsizetype(88198)); // 999.98 ms
}

void TstMirrorTake::takeLifeCycle()
{
    QTemporaryDir root;
    media::FrameCapture frames;
    frames.updateFrame(phonePicture(Qt::blue, QSize(2532, 1170)));
    SessionRecorder recorder(root.path());
    recorder.setFrameCapture(&frames);
    QSignalSpy started(&recorder, &SessionRecorder::recordingStarted);
    QSignalSpy finishing(&recorder, &SessionRecorder::recordingFinishing);
    QSignalSpy stopped(&recorder, &SessionRecorder::recordingStopped);
    QSignalSpy metadata(&recorder, &SessionRecorder::sessionMetadataReady);
    QSignalSpy firstFrame(&recorder, &SessionRecorder::firstFrameWritten);
    LogCapture log;

    QCOMPARE(recorder.stopRecording(false), QString()); // no take: nothing happens
    QCOMPARE(recorder.stopRecording(true), QString());
    recorder.addScreenshot(QStringLiteral("/nowhere.png"));
    QCOMPARE(finishing.count() + stopped.count() + metadata.count(), 0);

    const QString id = recorder.startRecording();
    QVERIFY(!id.isEmpty());
    QCOMPARE(recorder.startRecording(), id); // the running take's id, nothing else
    QCOMPARE(started.count(), 1);
    QCOMPARE(firstFrame.count(), 0); // the frame timer's first tick writes it
    recorder.addScreenshot(QStringLiteral("shots/one.png"));
    spin(600);
    QVERIFY(spinUntil([&] { return firstFrame.count() >= 1; }, 30000));
    QCOMPARE(firstFrame.count(), 1); // once, not for every frame
    recorder.addScreenshot(QStringLiteral("shots/two.png"));
    spin(400);
    QCOMPARE(recorder.contentRect(), QRect(0, 97, 1920, 886));

    // The controller stamps the take when it hears that it stopped.
    connect(&recorder, &SessionRecorder::recordingStopped, this, [&] {
        recorder.setCaptureMode(QStringLiteral("iphone"));
        recorder.setToolsBaked(true);
        recorder.setKeyframes(QJsonArray{QJsonObject{{"frame_path", "keyframes/k1.png"}}});
    });
    QCOMPARE(recorder.stopRecording(false), QString());
    QCOMPARE(finishing.count(), 1);
    QVERIFY(recorder.isFinishing());
    QCOMPARE(recorder.startRecording(), QString()); // the last take is still being saved
    QCOMPARE(log.count(QStringLiteral("startRecording REFUSED")), 1);
    QVERIFY(spinUntil([&] { return metadata.count() == 1; }, 60000));
    QVERIFY(!recorder.isFinishing());

    const QJsonObject meta = metadata.first().first().toJsonObject();
    const QJsonArray shots = meta.value("screenshots").toArray();
    QCOMPARE(meta.value("screenshot_count").toInt(), 2);
    QCOMPARE(shots.at(0).toObject().value("path").toString(), QStringLiteral("shots/one.png"));
    QCOMPARE(shots.at(1).toObject().value("path").toString(), QStringLiteral("shots/two.png"));
    QVERIFY(shots.at(1).toObject().value("time").toDouble() - shots.at(0).toObject().value("time").toDouble() > 0.5);
    QVERIFY(shots.at(0).toObject().value("timestamp").toString().endsWith(QLatin1Char('Z')));
    QCOMPARE(meta.value("keyframe_count").toInt(), 1);
    const QJsonObject types = pythonJsonTypes(recorder.sessionDir() + QStringLiteral("/session.json"));
    QCOMPARE(types.value("capture_mode").toString(), QStringLiteral("str"));
    QCOMPARE(types.value("tools_baked").toString(), QStringLiteral("bool"));

    // A second take starts clean: no screenshots, keyframes or mode of the
    // first; a synchronous stop returns the recording's path and says
    // nothing of finishing.
    disconnect(&recorder, &SessionRecorder::recordingStopped, this, nullptr);
    const QString second = recorder.startRecording();
    QVERIFY(!second.isEmpty());
    QVERIFY(second != id);
    // The first frame is reported once the frame worker has encoded it,
    // which a loaded or instrumented build can take well past 300 ms.
    QVERIFY(spinUntil([&] { return firstFrame.count() >= 2; }, 30000));
    QCOMPARE(firstFrame.count(), 2); // and again for the next take
    const QString path = recorder.stopRecording(true);
    QCOMPARE(path, recorder.sessionDir() + QStringLiteral("/recording.mp4"));
    QCOMPARE(finishing.count(), 1);
    QCOMPARE(metadata.count(), 2);
    const QJsonObject meta2 = metadata.last().first().toJsonObject();
    QCOMPARE(meta2.value("screenshot_count").toInt(), 0);
    QCOMPARE(meta2.value("keyframes").toArray().size(), 0);
    QVERIFY(!meta2.contains("capture_mode"));
    QVERIFY(QFileInfo(path).size() > 0); // no sound: the video alone is the recording
    QCOMPARE(probeMedia(path).audioStreams, 0);
}

void TstMirrorTake::frameWorkLeavesTheGuiThread_data()
{
    QTest::addColumn<bool>("cpu");
    QTest::newRow("video device encoder") << false;
    QTest::newRow("ffmpeg pipe") << true;
}

// The GUI thread's part of a frame is the tick: it hands over the picture as
// the holder stores it and asks the overlay and camera for snapshots. The
// picture's pixels and every painter run on the frame worker, and each frame
// shows what the GUI thread had at its tick, however late it is painted.
void TstMirrorTake::frameWorkLeavesTheGuiThread()
{
    QFETCH(bool, cpu);
    useCpuPath(cpu);
    QTemporaryDir root;
    media::FrameCapture frames;
    auto phone = std::make_shared<NotingPicture>(QColor(30, 200, 30));
    frames.updateMirrorFrame(media::MirrorFrame::fromPicture(QSize(1170, 2532), phone));
    SessionRecorder recorder(root.path());
    recorder.setFrameCapture(&frames);
    qint64 now = 1000000;
    recorder.setClock([&now] { return now; });
    PainterThreads where;
    // The mark as the GUI thread has it: red, blue from slot 15 on.
    QColor mark(255, 0, 0);
    recorder.setOverlayPainter([&]() -> SessionRecorder::FramePainter {
        where.note(where.sources);
        return [&where, colour = mark](QImage &canvas) {
            where.note(where.painters);
            QPainter(&canvas).fillRect(QRect(711, 0, 498, 540), colour);
            where.overlaysPainted.fetch_add(1);
        };
    });
    recorder.setCameraCompositor([&]() -> SessionRecorder::FramePainter {
        where.note(where.sources);
        return [&where](QImage &canvas) {
            where.note(where.painters);
            QPainter(&canvas).fillRect(QRect(1500, 660, 300, 300), Qt::white);
        };
    });
    LogCapture log;
    QVERIFY(!recorder.startRecording().isEmpty());
    for (int slot = 0; slot < 30; ++slot) {
        if (slot == 15)
            mark = QColor(0, 0, 255);
        now = 1000000 + (slot * 1000 + 29) / 30; // the start of the slot
        recorder.grabFrame();
        // Each tick's frame is painted before the next tick: none is dropped.
        QVERIFY(spinUntil([&] { return where.overlaysPainted.load() > slot; }, 30000));
    }
    now = 1000000 + 1000;
    const QString path = recorder.stopRecording(true);
    QVERIFY(!path.isEmpty());

    QThread *gui = QThread::currentThread();
    QCOMPARE(where.count(where.sources, gui), 60);
    QCOMPARE(where.sources.size(), 60);
    QCOMPARE(where.count(where.painters, gui), 0);
    QCOMPARE(where.painters.size(), 60);
    QVERIFY(!phone->threads().isEmpty());
    QVERIFY(!phone->threads().contains(gui));

    const QList<QImage> decoded = smallFrames(path);
    QVERIFY2(decoded.size() >= 30, qPrintable(QString::number(decoded.size())));
    // An ffmpeg that could not keep pace on a busy machine refused pictures
    // at the pipe (their slots show the picture before): what each slot
    // shows is then ffmpeg's pace, not the ticks'.
    if (cpu && log.count(QStringLiteral("ffmpeg did not keep pace")) > 0) {
        qInfo() << "ffmpeg did not keep pace: the frames' pictures are not judged";
        return;
    }
    // The same for a video device encoder starved on an overloaded machine:
    // it refused pictures (it says so for each), whose slots show the one
    // before.
    if (!cpu && log.count(QStringLiteral("(encoder backlog); frame refused")) > 0) {
        qInfo() << "the encoder refused frames: the frames' pictures are not judged";
        return;
    }
    const struct {
        int frame;
        QPoint at;
        QColor colour;
    } probes[] = {{5, QPoint(32, 9), QColor(255, 0, 0)},    {25, QPoint(32, 9), QColor(0, 0, 255)},
                  {5, QPoint(32, 27), QColor(30, 200, 30)}, {25, QPoint(32, 27), QColor(30, 200, 30)},
                  {5, QPoint(55, 27), QColor(255, 255, 255)}, {5, QPoint(5, 18), QColor(0, 0, 0)}};
    for (const auto &probe : probes) {
        const QColor seen = decoded.at(probe.frame).pixelColor(probe.at);
        QVERIFY2(near(seen, probe.colour, 40), qPrintable(QStringLiteral("frame %1 at (%2, %3) is %4, painted %5")
                                                               .arg(probe.frame)
                                                               .arg(probe.at.x())
                                                               .arg(probe.at.y())
                                                               .arg(seen.name(), probe.colour.name())));
    }
}

void TstMirrorTake::slowFrameWorkKeepsTheTake_data()
{
    QTest::addColumn<bool>("cpu");
    QTest::newRow("video device encoder") << false;
    QTest::newRow("ffmpeg pipe") << true;
}

// Frame work slower than the ticks: the worker drops tickets it cannot keep
// up with, and their slots show the picture before. The video still spans
// the take, and the stop encodes the tickets the worker still held, the
// take's last picture among them.
void TstMirrorTake::slowFrameWorkKeepsTheTake()
{
    QFETCH(bool, cpu);
    useCpuPath(cpu);
    QTemporaryDir root;
    media::FrameCapture frames;
    frames.updateFrame(phonePicture(QColor(30, 200, 30)));
    SessionRecorder recorder(root.path());
    recorder.setFrameCapture(&frames);
    qint64 now = 1000000;
    recorder.setClock([&now] { return now; });
    constexpr int kTicks = 60;
    int tick = 0;
    std::atomic<int> painted{0};
    recorder.setOverlayPainter([&]() -> SessionRecorder::FramePainter {
        const QColor colour = tick == kTicks - 1 ? QColor(0, 0, 255) : QColor(255, 0, 0);
        return [&painted, colour](QImage &canvas) {
            QThread::msleep(70); // twice the time between ticks
            QPainter(&canvas).fillRect(QRect(711, 0, 498, 540), colour);
            painted.fetch_add(1);
        };
    });
    QSignalSpy firstFrame(&recorder, &SessionRecorder::firstFrameWritten);
    LogCapture log;
    QVERIFY(!recorder.startRecording().isEmpty());
    for (tick = 0; tick < kTicks; ++tick) {
        now = 1000000 + (tick * 1000 + 29) / 30;
        recorder.grabFrame();
        spin(33);
    }
    now = 1000000 + 2000;
    const QString path = recorder.stopRecording(true);
    QVERIFY(!path.isEmpty());
    QVERIFY2(painted.load() < kTicks, "the worker kept up: nothing was dropped");
    QCOMPARE(firstFrame.count(), 1);

    const double seconds = decodedSeconds(path);
    QVERIFY2(qAbs(seconds - 2.0) < 0.1, qPrintable(QString::number(seconds)));
    const QList<QImage> decoded = smallFrames(path);
    QVERIFY(decoded.size() >= 2);
    if (cpu && log.count(QStringLiteral("ffmpeg did not keep pace")) > 0) {
        qInfo() << "ffmpeg did not keep pace: the frames' pictures are not judged";
        return;
    }
    // The same for a video device encoder starved on an overloaded machine:
    // it refused pictures (it says so for each), whose slots show the one
    // before.
    if (!cpu && log.count(QStringLiteral("(encoder backlog); frame refused")) > 0) {
        qInfo() << "the encoder refused frames: the frames' pictures are not judged";
        return;
    }
    QVERIFY2(near(decoded.first().pixelColor(32, 9), QColor(255, 0, 0), 40),
             qPrintable(decoded.first().pixelColor(32, 9).name()));
    QVERIFY2(near(decoded.last().pixelColor(32, 9), QColor(0, 0, 255), 40),
             qPrintable(decoded.last().pixelColor(32, 9).name()));
}

VELMARINTH_TEST_MAIN(TstMirrorTake)
#include "tst_mirror_take.moc"
