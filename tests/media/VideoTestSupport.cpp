/*
 * Runs ffmpeg, ffprobe and Python as child processes and turns what they write into images, JSON
 * values and NAL unit lists for tests to compare against. A clip path from makeClip or concatClips
 * can go to ffmpegDecode, ffprobe, parseClip or receiverUnits, which each read the file afresh.
 * Waits for logs and sender events spin the event loop of the calling thread, so queued calls
 * still run meanwhile. Failures come back as empty values, false or -1, so the caller has to check
 * them. UnitCollector locks its list for use across threads; SenderProcess keeps its buffer,
 * events and read position without a lock.
 */
#include "tests/media/VideoTestSupport.h"

#include "foundation/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryFile>
#include <QTest>

#include <cmath>
#include <cstring>

namespace velmarinth::test {

// The condition is tested before the clock, so one that already holds succeeds even with a timeout
// of 0. The clock is read only between rounds, so a slow condition or event handler can overrun
// the limit.
bool spinUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // processEvents returns at once when nothing is pending; the short sleep keeps the loop
        // from using up a core.
        QTest::qSleep(2);
    }
    return true;
}

void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QTest::qSleep(2);
    }
}

// The clip's fields are filled only after ffmpeg exits with 0. On failure its output is logged and
// a default clip with an empty path is returned, so the caller must test the path.
TestClip makeClip(const QString &dir, const QString &name, int width, int height, int frames,
                  const QStringList &extraArgs, int gop)
{
    TestClip clip;
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".h264");
    // Without B-frames the decode order is the display order, so the nth access unit is the nth
    // picture. With gop 5, twelve frames have key frames at 0, 5 and 10 unless extraArgs change
    // that.
    QStringList args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        QStringLiteral("testsrc2=size=%1x%2:rate=30").arg(width).arg(height), "-frames:v",
                        QString::number(frames), "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g",
                        QString::number(gop), "-pix_fmt", "yuv420p"};
    if (!extraArgs.contains(QStringLiteral("-colorspace")))
        args += {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"};
    // These come after the defaults, because ffmpeg takes the last value of a repeated option, and
    // before the output name, because options apply to the file that follows them.
    args += extraArgs;
    // The prefix stops ffmpeg from taking a colon in the path as the end of a protocol name.
    args << QStringLiteral("file:") + path;
    QByteArray output;
    const int rc = runProcess(AppPaths::ffmpegPath(), args, &output, 120000);
    if (rc != 0) {
        qWarning().noquote() << "ffmpeg failed:" << output;
        return clip;
    }
    clip.path = path;
    clip.width = width;
    clip.height = height;
    clip.frames = frames;
    return clip;
}

// Joining the bytes is enough because Annex-B marks each NAL unit with its own start code. A part
// that cannot be read adds nothing and raises no error.
QString concatClips(const QString &dir, const QString &name, const QList<TestClip> &parts)
{
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".h264");
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return {};
    for (const TestClip &clip : parts)
        out.write(readFile(clip.path));
    return path;
}

// The raw output has no header, so width and height must be the size ffmpeg really puts out, after
// any scaling in extraArgs; a wrong size cuts frames at the wrong bytes.
QList<QImage> ffmpegDecode(const QString &clip, int width, int height, const QStringList &extraArgs)
{
    QProcess p;
    QStringList args = {"-hide_banner", "-loglevel", "error", "-i", QStringLiteral("file:") + clip};
    args += extraArgs;
    args += {"-f", "rawvideo", "-pix_fmt", "bgr0", "-"};
    p.start(AppPaths::ffmpegPath(), args);
    p.waitForFinished(120000);
    const QByteArray raw = p.readAllStandardOutput();
    QList<QImage> frames;
    const qsizetype bytes = qsizetype(width) * height * 4;
    // A trailing partial frame is dropped. At 64x32 a frame takes 8192 bytes, so 20000 bytes give
    // two images.
    for (qsizetype offset = 0; offset + bytes <= raw.size(); offset += bytes) {
        QImage image(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y)
            std::memcpy(image.scanLine(y), raw.constData() + offset + qsizetype(y) * width * 4, size_t(width) * 4);
        frames.append(image);
    }
    return frames;
}

namespace {
// Takes the first frame and ignores further bytes. Too little data, as after a failed ffmpeg run,
// gives a null image. The B, G, R, X byte order matches RGB32 on a little-endian machine.
QImage fromRaw(const QByteArray &raw, int width, int height)
{
    if (raw.size() < qsizetype(width) * height * 4)
        return {};
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), raw.constData() + qsizetype(y) * width * 4, size_t(width) * 4);
    return image;
}
} // namespace

QImage ffmpegTestImage(int width, int height, int frameIndex)
{
    // testsrc2 never ends by itself, so the limit of one frame stops ffmpeg. The comma in the
    // select expression is escaped because the filter parser would otherwise start a new filter
    // there. frameIndex counts from 0.
    QProcess p;
    p.start(AppPaths::ffmpegPath(),
            {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
             QStringLiteral("testsrc2=size=%1x%2:rate=30").arg(width).arg(height), "-vf",
             QStringLiteral("select=eq(n\\,%1)").arg(frameIndex), "-frames:v", "1", "-pix_fmt", "bgra", "-f",
             "rawvideo", "-"});
    p.waitForFinished(60000);
    return fromRaw(p.readAllStandardOutput(), width, height);
}

QImage ffmpegScale(const QImage &image, const QSize &size)
{
    const QImage src = image.convertToFormat(QImage::Format_RGB32);
    QByteArray raw;
    // Rows are added one by one without any stride padding, since ffmpeg expects tightly packed
    // pixels.
    for (int y = 0; y < src.height(); ++y)
        raw.append(reinterpret_cast<const char *>(src.constScanLine(y)), src.width() * 4);
    QProcess p;
    p.start(AppPaths::ffmpegPath(),
            {"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
             QStringLiteral("%1x%2").arg(src.width()).arg(src.height()), "-i", "-", "-vf",
             QStringLiteral("scale=%1:%2").arg(size.width()).arg(size.height()), "-pix_fmt", "bgra", "-f", "rawvideo",
             "-"});
    p.waitForStarted();
    p.write(raw);
    // Closing the channel marks the end of input; without it ffmpeg would wait for another frame
    // until the time-out.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    return fromRaw(p.readAllStandardOutput(), size.width(), size.height());
}

ProbeResult ffprobe(const QString &path)
{
    ProbeResult r;
    QByteArray out;
    const int rc = runProcess(AppPaths::ffprobePath(),
                              {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                               "stream=width,height,nb_read_frames,profile", "-of", "json",
                               QStringLiteral("file:") + path},
                              &out, 120000);
    if (rc != 0)
        return r;
    // Each step yields an empty value when the JSON is not as expected, so broken output ends as
    // an empty object and ok stays false.
    const QJsonObject stream = QJsonDocument::fromJson(out).object().value("streams").toArray().at(0).toObject();
    r.width = stream.value("width").toInt();
    r.height = stream.value("height").toInt();
    // ffprobe writes this count as a JSON string, unlike width and height, so a direct toInt would
    // give 0.
    r.frames = stream.value("nb_read_frames").toString().toInt();
    r.profile = stream.value("profile").toString();
    r.ok = !stream.isEmpty();
    return r;
}

double psnr(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.isNull())
        return -1;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const uchar *p = x.constScanLine(row);
        const uchar *q = y.constScanLine(row);
        for (int col = 0; col < x.width(); ++col) {
            // The fourth byte of an RGB32 pixel is unused and left out. If every channel is off by
            // 1 the mean square error is 1 and the result about 48.1 dB; off by 5 gives about 34.2
            // dB.
            for (int c = 0; c < 3; ++c) {
                const double d = double(p[col * 4 + c]) - double(q[col * 4 + c]);
                sum += d * d;
            }
        }
    }
    // Equal images would divide by zero below; the large finite value still passes any ordinary
    // "at least" threshold.
    if (sum == 0)
        return 1000;
    const double mse = sum / (double(x.width()) * x.height() * 3);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

bool waitForLog(const LogCapture &log, const QString &text, int timeoutMs, int times)
{
    return spinUntil([&] { return log.count(text) >= times; }, timeoutMs);
}

// ---- UnitCollector ----

void UnitCollector::add(const QByteArray &data, bool idr)
{
    QMutexLocker lock(&m_mutex);
    m_units.append(qMakePair(data, idr));
}

int UnitCollector::size() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_units.size());
}

// Returns a copy taken under the lock, so the caller can walk it while the worker thread goes on
// adding.
QList<QPair<QByteArray, bool>> UnitCollector::units() const
{
    QMutexLocker lock(&m_mutex);
    return m_units;
}

void UnitCollector::clear()
{
    QMutexLocker lock(&m_mutex);
    m_units.clear();
}

bool UnitCollector::writeTo(const QString &path) const
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // units() takes the lock itself, and the mutex is not recursive, so it must not be held here.
    // A 300-byte IDR unit gets the head 2C 01 00 00 01.
    for (const auto &unit : units()) {
        const quint32 length = quint32(unit.first.size());
        char head[5];
        for (int i = 0; i < 4; ++i)
            head[i] = char((length >> (8 * i)) & 0xFF);
        head[4] = unit.second ? 1 : 0;
        f.write(head, 5);
        f.write(unit.first);
    }
    return f.error() == QFile::NoError;
}

// ---- SenderProcess ----

QString senderScript()
{
    return TestEnv::sourceDir() + QStringLiteral("/tests/media/mirror_sender.py");
}

QString h264Tools()
{
    return TestEnv::sourceDir() + QStringLiteral("/tests/media/h264_tools.py");
}

SenderProcess::SenderProcess(const QJsonArray &script)
{
    QTemporaryFile file(TestEnv::root() + QStringLiteral("/script-XXXXXX.json"));
    // The child reads the script after this constructor has destroyed the file object, so the file
    // has to outlive it; the destructor removes it.
    file.setAutoRemove(false);
    if (file.open()) {
        file.write(QJsonDocument(script).toJson(QJsonDocument::Compact));
        m_scriptPath = file.fileName();
        file.close();
    }
    // Keeping standard error apart stops Python messages from mixing with the JSON lines.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(TestEnv::python(), {senderScript(), QStringLiteral("run"), m_scriptPath});
    m_process.waitForStarted(10000);
}

SenderProcess::~SenderProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        // End of input lets a sender that is waiting for a line finish by itself; it is killed if
        // it is still running after 5 seconds.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    if (!m_scriptPath.isEmpty())
        QFile::remove(m_scriptPath);
}

// Output arrives in arbitrary pieces, so an unfinished last line stays in m_buffer until its
// newline comes. Lines that are not a non-empty JSON object are dropped.
void SenderProcess::readEvents()
{
    m_buffer += m_process.readAllStandardOutput();
    qsizetype nl;
    while ((nl = m_buffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_buffer.left(nl);
        m_buffer.remove(0, nl + 1);
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (!event.isEmpty())
            m_events.append(event);
    }
}

// The search starts after the last event returned, so two waits for one name give two successive
// events. With a, b, c read, waiting for b moves m_consumed to 2, and a later wait no longer sees
// that a. A failed wait leaves the position alone.
QJsonObject SenderProcess::waitEvent(const QString &name, int timeoutMs)
{
    QJsonObject found;
    spinUntil(
        [&] {
            readEvents();
            for (int i = m_consumed; i < m_events.size(); ++i) {
                if (m_events[i].value("event").toString() == name) {
                    found = m_events[i];
                    m_consumed = i + 1;
                    return true;
                }
            }
            // Ends the wait early once the sender has exited and its output is used up, since no
            // more events can come.
            return m_process.state() == QProcess::NotRunning && !m_process.bytesAvailable();
        },
        timeoutMs);
    readEvents();
    return found;
}

void SenderProcess::sendLine()
{
    m_process.write("\n");
    m_process.waitForBytesWritten(1000);
}

QString SenderProcess::errors() const
{
    QString text;
    for (const QJsonObject &e : m_events)
        if (e.value("event").toString() == QLatin1String("error"))
            text += e.value("text").toString() + QLatin1Char('\n');
    // Reading drains the channel, hence the cast: standard error text shows up in one call only,
    // while error events are repeated in each.
    return text + QString::fromUtf8(const_cast<QProcess &>(m_process).readAllStandardError());
}

bool deriveKeys(quint64 streamConnectionId, const QByteArray &rawKey, QByteArray *key, QByteArray *iv)
{
    QByteArray out;
    if (runPython({senderScript(), "derive", QString::number(streamConnectionId), QString::fromLatin1(rawKey.toHex())},
                  &out) != 0)
        return false;
    const QJsonObject o = QJsonDocument::fromJson(out).object();
    *key = QByteArray::fromHex(o.value("key").toString().toLatin1());
    *iv = QByteArray::fromHex(o.value("iv").toString().toLatin1());
    return key->size() == 16 && iv->size() == 16;
}

QList<QByteArray> splitAnnexB(const QByteArray &data)
{
    QList<QByteArray> nals;
    // The length is given because the literal starts with a zero byte. A 4-byte start code is
    // found too; its extra zero lands at the end of the preceding NAL unit and is trimmed below,
    // as a NAL unit never ends in zero.
    qsizetype i = data.indexOf(QByteArray("\0\0\1", 3));
    while (i >= 0) {
        const qsizetype start = i + 3;
        const qsizetype next = data.indexOf(QByteArray("\0\0\1", 3), start);
        QByteArray nal = data.mid(start, (next < 0 ? data.size() : next) - start);
        while (nal.endsWith('\0'))
            nal.chop(1);
        if (!nal.isEmpty())
            nals.append(nal);
        i = next;
    }
    return nals;
}

ClipUnits parseClip(const QString &path)
{
    ClipUnits clip;
    ClipAccessUnit current;
    bool hasVcl = false;
    const auto flush = [&] {
        if (hasVcl)
            clip.units.append(current);
        current = ClipAccessUnit();
        hasVcl = false;
    };
    for (const QByteArray &nal : splitAnnexB(readFile(path))) {
        // The low five bits hold the NAL type: 0x65 gives 5, an IDR slice, and 0x67 gives 7, an
        // SPS.
        const int type = std::uint8_t(nal[0]) & 0x1F;
        const bool vcl = type == 1 || type == 5;
        // The slice header begins with the number of its first macroblock, and 0 is coded as a
        // single 1 bit. A set top bit thus means a new picture, while further slices of the same
        // picture stay in its unit.
        const bool firstSlice = vcl && nal.size() > 1 && (std::uint8_t(nal[1]) & 0x80);
        if (hasVcl && ((type >= 6 && type <= 9) || firstSlice))
            flush();
        if (type == 7 && clip.sps.isEmpty())
            clip.sps = nal;
        else if (type == 8 && clip.pps.isEmpty())
            clip.pps = nal;
        if (type == 7 || type == 8 || type == 9)
            continue;
        // SEI units get here too. One that precedes a slice stays with it, because a flush needs a
        // slice already gathered.
        current.nals.append(nal);
        current.idr |= type == 5;
        hasVcl |= vcl;
    }
    // Nothing follows the last access unit to trigger its flush.
    flush();
    return clip;
}

QList<QByteArray> receiverUnits(const QString &path)
{
    QList<QByteArray> out;
    QByteArray sps, pps;
    QList<QByteArray> current;
    bool hasVcl = false;
    bool idr = false;
    const auto flush = [&] {
        if (hasVcl)
            out.append(toAnnexB((idr ? QList<QByteArray> {sps, pps} : QList<QByteArray>()) + current));
        current.clear();
        hasVcl = idr = false;
    };
    for (const QByteArray &nal : splitAnnexB(readFile(path))) {
        const int type = std::uint8_t(nal[0]) & 0x1F;
        const bool vcl = type == 1 || type == 5;
        const bool firstSlice = vcl && nal.size() > 1 && (std::uint8_t(nal[1]) & 0x80);
        // The flush must come before the parameter sets are replaced below, so that a finished IDR
        // unit gets the sets that applied to it and not those of the next clip in a joined file.
        if (hasVcl && ((type >= 6 && type <= 9) || firstSlice))
            flush();
        if (type == 7)
            sps = nal;
        else if (type == 8)
            pps = nal;
        if (type == 7 || type == 8 || type == 9)
            continue;
        current.append(nal);
        idr |= type == 5;
        hasVcl |= vcl;
    }
    flush();
    return out;
}

QByteArray toAnnexB(const QList<QByteArray> &nals)
{
    QByteArray out;
    for (const QByteArray &nal : nals)
        out += QByteArray("\0\0\0\1", 4) + nal;
    return out;
}

// A file that cannot be opened looks the same as an empty one.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace velmarinth::test
