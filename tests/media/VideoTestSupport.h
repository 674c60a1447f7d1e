#pragma once
// Helpers for the mirroring video tests: clips made by ffmpeg (libx264) at
// test time, ffmpeg's own decode of them, a PSNR measure, a capture of log
// lines, a collector of the receiver's units, and the scripted Python sender.

#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace velmarinth::test {

// Spins the event loop until done() or the time runs out.
bool spinUntil(const std::function<bool()> &done, int timeoutMs = 10000);
void spin(int ms);

// A raw H.264 (Annex-B) clip.
struct TestClip {
    QString path;
    int width = 0;
    int height = 0;
    int frames = 0;
};

// Encodes `frames` frames of ffmpeg's testsrc2 at width x height with
// libx264 (no B-frames, an IDR every `gop` frames) into dir/name.h264, with
// extra encoder arguments. Tagged BT.709 unless the arguments say otherwise.
// Fails the calling test (QVERIFY-style, returns an empty path) on error.
TestClip makeClip(const QString &dir, const QString &name, int width, int height, int frames,
                  const QStringList &extraArgs = {}, int gop = 5);

// Writes the Annex-B concatenation of clips to dir/name.h264.
QString concatClips(const QString &dir, const QString &name, const QList<TestClip> &parts);

// ffmpeg's own decode of a clip into RGB32 images of the given size (BGR0).
QList<QImage> ffmpegDecode(const QString &clip, int width, int height, const QStringList &extraArgs = {});

// A frame of ffmpeg's testsrc2 pattern as an RGB32 image (made by ffmpeg).
QImage ffmpegTestImage(int width, int height, int frameIndex = 0);
// The image scaled by the ffmpeg command line (swscale, bicubic) to size.
QImage ffmpegScale(const QImage &image, const QSize &size);

// ffprobe's width, height and frame count of a clip's video stream.
struct ProbeResult {
    int width = 0;
    int height = 0;
    int frames = 0;
    QString profile;
    bool ok = false;
};
ProbeResult ffprobe(const QString &path);

// PSNR over the R, G and B bytes of two images of one size; 1000 when equal,
// -1 for a size mismatch.
double psnr(const QImage &a, const QImage &b);

// Log lines (tests/support/LogCapture.h): whether one contains the text,
// and waiting until `times` do.
inline bool logContains(const LogCapture &log, const QString &text)
{
    return log.count(text) > 0;
}
bool waitForLog(const LogCapture &log, const QString &text, int timeoutMs = 10000, int times = 1);

// Units emitted by a receiver; fed from its worker thread.
class UnitCollector {
public:
    void add(const QByteArray &data, bool idr);
    int size() const;
    QList<QPair<QByteArray, bool>> units() const;
    void clear();
    // Records of u32 length (little-endian), u8 idr flag, bytes.
    bool writeTo(const QString &path) const;

private:
    mutable QMutex m_mutex;
    QList<QPair<QByteArray, bool>> m_units;
};

// The scripted sender (tests/media/mirror_sender.py run SCRIPT), started
// asynchronously; its JSON events are read as they arrive.
class SenderProcess {
public:
    explicit SenderProcess(const QJsonArray &script);
    ~SenderProcess();
    // Waits for an event with this name; returns it (empty on time-out).
    QJsonObject waitEvent(const QString &name, int timeoutMs = 20000);
    bool waitDone(int timeoutMs = 20000) { return !waitEvent(QStringLiteral("done"), timeoutMs).isEmpty(); }
    void sendLine();
    QList<QJsonObject> events() const { return m_events; }
    QString errors() const;

private:
    void readEvents();
    QProcess m_process;
    QString m_scriptPath;
    QByteArray m_buffer;
    QList<QJsonObject> m_events;
    int m_consumed = 0;
};

QString senderScript();
QString h264Tools();

// The stream key and IV the sender derives from a stream connection id and
// a raw key (by Python's hashlib).
bool deriveKeys(quint64 streamConnectionId, const QByteArray &rawKey, QByteArray *key, QByteArray *iv);

// NAL units of an Annex-B byte string (without start codes).
QList<QByteArray> splitAnnexB(const QByteArray &data);

// A clip cut into access units the way a sender streams it: the first SPS
// and PPS, and per access unit the NAL units it sends (no delimiters or
// parameter sets) with its IDR flag.
struct ClipAccessUnit {
    QList<QByteArray> nals;
    bool idr = false;
};
struct ClipUnits {
    QByteArray sps;
    QByteArray pps;
    QList<ClipAccessUnit> units;
};
ClipUnits parseClip(const QString &path);
// The clip's access units in Annex-B as the receiver emits them: IDR units
// start with the parameter sets in force; delimiters are left out.
QList<QByteArray> receiverUnits(const QString &path);
// Annex-B with 4-byte start codes.
QByteArray toAnnexB(const QList<QByteArray> &nals);
QByteArray readFile(const QString &path);

} // namespace velmarinth::test
