/*
 * Feeds a running take from a 10 ms timer and reads finished files back through ffprobe, ffmpeg
 * and Python. While the take runs, a tick derives picture, sound, pause and stop from the
 * recorder's own take time, so a late tick delays a step but leaves the sound aligned. The
 * recorder must be recording before start(), because a tick that finds it idle stops the timer.
 * The reading functions share no state with the driver: they run a process, parse its text and
 * report failure through their return value.
 */
#include "tests/capture/MirrorTakeTestSupport.h"

#include "foundation/AppPaths.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/TestEnv.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cmath>
#include <vector>

namespace velmarinth::test::capture {

QImage phonePicture(const QColor &colour, const QSize &size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

QList<QImage> noisePictures(int count, const QSize &size)
{
    QList<QImage> pictures;
    // The fixed seed gives the same pictures on every run, so file sizes and encoder load stay
    // comparable.
    QRandomGenerator random(20250314);
    for (int i = 0; i < count; ++i) {
        QImage image(size, QImage::Format_RGB32);
        for (int y = 0; y < size.height(); ++y) {
            // A 32-bit format lets one quint32 write a whole pixel; the top byte stays 0xff and
            // the low 24 bits are random.
            auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
            for (int x = 0; x < size.width(); ++x)
                line[x] = 0xff000000u | (random.generate() & 0xffffffu);
        }
        pictures.append(image);
    }
    return pictures;
}

// With burstWithWhite the tone's start stays -1 until tick() has shown the white picture, and
// burstAtMs is ignored. The frames are built here once, so a tick only hands over a ready picture.
TakeDriver::TakeDriver(recording::SessionRecorder &recorder, media::FrameCapture &frames, const Script &script)
    : m_recorder(recorder)
    , m_frames(frames)
    , m_script(script)
    , m_burstAt(script.burstWithWhite ? -1 : script.burstAtMs)
{
    m_dark = media::MirrorFrame::fromImage(phonePicture(QColor(40, 40, 40)));
    m_white = media::MirrorFrame::fromImage(phonePicture(Qt::white));
    if (script.noise)
        for (const QImage &image : noisePictures(12))
            m_noise.append(media::MirrorFrame::fromImage(image));
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &TakeDriver::tick);
}

void TakeDriver::start()
{
    // Puts a picture in the holder at once, rather than leaving it without one until the first
    // tick.
    m_frames.updateMirrorFrame(m_script.noise ? m_noise.first() : m_dark);
    // The phone's sound begins with the take: a first millisecond now, so
    // that sample n of the track is take time n / 44100 even when the first
    // tick comes late on a busy machine.
    if (m_script.audio) {
        // 44 stereo frames are 88 floats of 4 bytes; m_written then makes the first tick continue
        // at sample 44.
        const std::vector<float> first(44 * 2, 0.0f);
        m_recorder.writeAudio(QByteArray(reinterpret_cast<const char *>(first.data()), qsizetype(first.size() * 4)));
        m_written = 44;
    }
    m_timer.start();
}

// One step of the take. The order matters: an ended or paused take must be left before any picture
// or sound is fed.
void TakeDriver::tick()
{
    if (m_stopped || !m_recorder.isRecording()) {
        m_timer.stop();
        return;
    }
    // Take time stands still during a pause, so its length is measured by a separate wall clock.
    // The tick that resumes feeds nothing; the next one does.
    if (m_recorder.isPaused()) {
        if (m_pauseClock.elapsed() >= m_script.pauseForMs)
            m_recorder.resumeRecording();
        return;
    }
    const qint64 t = qint64(std::llround(m_recorder.elapsedSeconds() * 1000.0));
    // Once resumed, the take time is still at or past pauseAtMs, so without m_pausedOnce the take
    // would pause again on the next tick.
    if (!m_pausedOnce && m_script.pauseAtMs >= 0 && t >= m_script.pauseAtMs) {
        m_pausedOnce = true;
        m_pauseClock.start();
        m_recorder.pauseRecording();
        return;
    }

    // Counted before use: start() already showed noise picture 0, so the first tick shows picture
    // 1.
    ++m_tick;
    if (m_script.noise)
        m_frames.updateMirrorFrame(m_noise.at(m_tick % m_noise.size()));
    else if (m_script.whiteAtMs >= 0 && t >= m_script.whiteAtMs) {
        m_frames.updateMirrorFrame(m_white);
        if (m_whiteShownAt < 0) {
            // Kept from the first white tick only. The tone can start at this same t because the
            // samples written below all lie before t: at t = 2003 they end at sample 88331
            // (2002.97 ms), and the tone begins with sample 88333 in a later tick.
            m_whiteShownAt = t;
            if (m_script.burstWithWhite)
                m_burstAt = t;
        }
    } else {
        m_frames.updateMirrorFrame(m_dark);
    }

    if (m_script.audio) {
        // Everything the take time calls for so far, so that sample n of the
        // track is take time n / 44100.
        const qint64 due = t * 44100 / 1000;
        // A late tick catches up in one write: from t = 100 to t = 250 it writes samples 4410 to
        // 11024. Nothing is due when t has not moved past what start() or an earlier tick wrote.
        if (due > m_written) {
            std::vector<float> samples(size_t(due - m_written) * 2, 0.0f);
            for (qint64 k = m_written; k < due; ++k) {
                const double at = double(k) / 44100.0;
                float value = 0.0f;
                // The phase counts from the tone's start, so the sine rises from about zero. The
                // end is exclusive: 600 ms is 26460 samples.
                if (m_burstAt >= 0 && at * 1000.0 >= double(m_burstAt)
                    && at * 1000.0 < double(m_burstAt + m_script.burstMs))
                    value = float(0.5 * std::sin(2.0 * M_PI * 1000.0 * (at - m_burstAt / 1000.0)));
                samples[size_t(k - m_written) * 2] = value;
                samples[size_t(k - m_written) * 2 + 1] = value;
            }
            // QByteArray copies the bytes, so the vector may go out of scope afterwards.
            m_recorder.writeAudio(QByteArray(reinterpret_cast<const char *>(samples.data()),
                                             qsizetype(samples.size() * sizeof(float))));
            m_written = due;
        }
    }
    // Comes last so that the sound up to t is written before the take ends. The state is set
    // before stopRecording(), so code reacting to the stop already sees stopped() and
    // stoppedAtMs().
    if (m_script.stopAtMs >= 0 && t >= m_script.stopAtMs) {
        m_stopped = true;
        m_stoppedAt = t;
        m_timer.stop();
        m_recorder.stopRecording(false);
    }
}

// Details come from the first video and first audio stream, while further streams are only
// counted. The raw output is kept even when ffprobe fails, for use in a test's message.
MediaInfo probeMedia(const QString &path)
{
    MediaInfo info;
    QByteArray out;
    const int rc = runProcess(AppPaths::ffprobePath(),
                              {"-v", "error", "-show_streams", "-show_format", "-of", "json", "file:" + path}, &out,
                              60000);
    info.raw = QString::fromUtf8(out);
    if (rc != 0)
        return info;
    const QJsonObject root = QJsonDocument::fromJson(out).object();
    for (const QJsonValue &v : root.value("streams").toArray()) {
        const QJsonObject s = v.toObject();
        if (s.value("codec_type").toString() == "video") {
            if (info.videoStreams++ == 0) {
                info.videoCodec = s.value("codec_name").toString();
                info.profile = s.value("profile").toString();
                info.pixFmt = s.value("pix_fmt").toString();
                info.width = s.value("width").toInt();
                info.height = s.value("height").toInt();
                // The rate is a fraction: "30000/1001" gives about 29.97, and "0/0" leaves 0.
                const QStringList rate = s.value("r_frame_rate").toString().split('/');
                if (rate.size() == 2 && rate[1].toDouble() > 0)
                    info.frameRate = rate[0].toDouble() / rate[1].toDouble();
                info.videoDuration = s.value("duration").toString().toDouble();
            }
        } else if (s.value("codec_type").toString() == "audio") {
            if (info.audioStreams++ == 0) {
                info.audioCodec = s.value("codec_name").toString();
                info.sampleRate = s.value("sample_rate").toString().toInt();
                info.channels = s.value("channels").toInt();
            }
        }
    }
    info.duration = root.value("format").toObject().value("duration").toString().toDouble();
    info.ok = info.videoStreams + info.audioStreams > 0;
    return info;
}

int decodedFrames(const QString &path)
{
    QByteArray out;
    const int rc = runProcess(AppPaths::ffprobePath(),
                              {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                               "stream=nb_read_frames", "-of", "default=nw=1:nk=1", "file:" + path},
                              &out, 120000);
    if (rc != 0)
        return -1;
    bool ok = false;
    // Only the last line is parsed, so text ahead of the count does no harm; a last line that is
    // no number gives -1.
    const int frames = QString::fromUtf8(out).trimmed().split('\n').last().trimmed().toInt(&ok);
    return ok ? frames : -1;
}

double decodedSeconds(const QString &path)
{
    QByteArray out;
    runProcess(AppPaths::ffprobePath(),
               {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=best_effort_timestamp_time", "-of",
                "csv=p=0", "file:" + path},
               &out, 120000);
    double first = -1;
    double last = -1;
    for (const QByteArray &line : out.split('\n')) {
        bool ok = false;
        const double t = line.trimmed().toDouble(&ok);
        if (ok) {
            // Lines that are not numbers are skipped. Frames from 0.000 to 1.967 give about 2.0
            // seconds, and a single frame gives 1/30.
            first = first < 0 ? t : qMin(first, t);
            last = qMax(last, t);
        }
    }
    return last < 0 ? 0.0 : last - first + 1.0 / 30.0;
}

double firstBrightFrameSeconds(const QString &path, const QRect &crop, double threshold)
{
    QByteArray out;
    // The crop filter takes width and height before x and y; file=- prints the values to standard
    // output.
    const QString filter = QStringLiteral("crop=%1:%2:%3:%4,signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=-")
                               .arg(crop.width()).arg(crop.height()).arg(crop.x()).arg(crop.y());
    runProcess(AppPaths::ffmpegPath(),
               {"-hide_banner", "-v", "error", "-i", "file:" + path, "-an", "-vf", filter, "-f", "null", "-"}, &out,
               120000);
    static const QRegularExpression frameLine(QStringLiteral("pts_time:([0-9.]+)"));
    static const QRegularExpression valueLine(QStringLiteral("YAVG=([0-9.]+)"));
    double time = -1;
    for (const QByteArray &line : out.split('\n')) {
        const QString text = QString::fromUtf8(line);
        const auto f = frameLine.match(text);
        if (f.hasMatch()) {
            // The filter prints a frame's time line ahead of its value line, so the time is
            // remembered until the brightness arrives.
            time = f.captured(1).toDouble();
            continue;
        }
        const auto v = valueLine.match(text);
        if (v.hasMatch() && v.captured(1).toDouble() > threshold)
            return time;
    }
    return -1;
}

double firstSoundSeconds(const QString &path)
{
    QByteArray out;
    // Runs without "-v error", since silencedetect reports at info level and would be muted.
    // Silences under 0.25 s are not reported, so a sound that starts sooner is not found as the
    // first onset.
    runProcess(AppPaths::ffmpegPath(),
               {"-hide_banner", "-i", "file:" + path, "-vn", "-af", "silencedetect=noise=-30dB:d=0.25", "-f", "null",
                "-"},
               &out, 120000);
    static const QRegularExpression end(QStringLiteral("silence_end: ([0-9.]+)"));
    const auto m = end.match(QString::fromUtf8(out));
    return m.hasMatch() ? m.captured(1).toDouble() : -1;
}

QJsonObject pythonJsonTypes(const QString &path)
{
    QByteArray out;
    // Python tells int from float, which QJsonValue does not. The path goes in as an argument, so
    // quotes in it cannot break the code; a file whose top level is not an object makes the script
    // fail and gives an empty result.
    const int rc = runProcess(
        TestEnv::python(),
        {"-c", "import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'))\n"
               "print(json.dumps({k: type(v).__name__ for k, v in d.items()}))",
         path},
        &out, 30000);
    if (rc != 0) {
        qWarning().noquote() << "python could not read" << path << out;
        return {};
    }
    return QJsonDocument::fromJson(out.trimmed()).object();
}

QString writeScript(const QString &dir, const QString &name, const QByteArray &text)
{
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(text);
    // Closed before the path is returned, because Linux refuses to execute a file that is still
    // open for writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
    return path;
}

} // namespace velmarinth::test::capture
