// AI request costs, each beside an outside baseline:
// - encodeFrame of a 3840 x 2160 frame against
//   `ffmpeg -i in.png -vf scale=1568:-1 -q:v 3 out.jpg` (a whole process,
//   start-up included, as the product would pay for it);
// - polishScript with twenty such frames, synchronously on the GUI thread,
//   against a 100 ms budget;
// - the event-stream reader on a 10 MB stream against npm
//   eventsource-parser on the same bytes in the same pieces.
// Prints medians and ratios (ours / baseline). --cores=N (default 4) pins
// the process and the baselines it starts to the same cores.

#include "ai/AIService.h"
#include "ai/AiRequestRecords.h"
#include "ai/SSEClient.h"
#include "bench/support/BenchCores.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace velmarinth;

namespace {

// Takes the list by value, so sorting leaves the caller's run order alone. Seven runs give index
// 3, the true middle; an even count would give the upper of the two middle values.
double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[v.size() / 2];
}

// Text drawing needs the font system, so call this after the application object exists. The loop
// draws 18 lines, at y = 100 to 2140.
QImage uhdFrame()
{
    QImage image(3840, 2160, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 3840, 2160);
    g.setColorAt(0, QColor(20, 40, 160));
    g.setColorAt(1, QColor(230, 180, 40));
    p.fillRect(image.rect(), g);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(48);
    p.setFont(f);
    for (int y = 100; y < 2160; y += 120)
        p.drawText(80, y, QStringLiteral("Settings  ·  General  ·  About this phone  ·  Software update %1").arg(y));
    return image;
}

// A network reply served from memory, so the reader is timed without a socket. It keeps a pointer
// to the caller's bytes and no copy: they must stay valid until the next feed() or end().
class PieceReply : public QNetworkReply {
public:
    PieceReply()
    {
        // QIODevice refuses reads until it is opened. Unbuffered sends each read straight to
        // readData() instead of through the device's own buffer.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
    }
    // Replaces the current piece, so bytes still unread from the last one are lost. The receiver
    // has to drain the reply while it handles readyRead().
    void feed(const char *data, qsizetype n)
    {
        m_data = data;
        m_size = n;
        m_pos = 0;
        emit readyRead();
    }
    void end()
    {
        m_data = nullptr;
        m_size = 0;
        m_pos = 0;
        // Set before the signal, so that a slot asking isFinished() already gets true.
        setFinished(true);
        emit finished();
    }
    void abort() override {}
    // The base class counts what sits in QIODevice's buffer; the rest of the current piece is
    // added to it.
    qint64 bytesAvailable() const override { return m_size - m_pos + QIODevice::bytesAvailable(); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        // With the piece used up this gives 0, which on a sequential device means no data for now;
        // -1 would report an error or the end.
        const qint64 n = std::clamp<qint64>(m_size - m_pos, 0, max);
        if (n == 0)
            return 0;
        std::memcpy(out, m_data + m_pos, size_t(n));
        m_pos += n;
        return n;
    }

private:
    const char *m_data = nullptr;
    qint64 m_size = 0;
    qint64 m_pos = 0;
};

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    const int cores = bench::takeCoresArgument(argc, argv, rest, 4);
    // Must precede QApplication, whose constructor picks the platform plugin. Offscreen lets the
    // program run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt sees only the program name. QApplication keeps a reference to this count, so it has to
    // outlive app.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    // Line buffering shows each result as soon as it is printed, even when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("cores %d\n", cores);
    QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.*=false"));
    QTemporaryDir dir;
    const QImage frame = uhdFrame();

    // 1. One frame.
    QList<double> ours;
    for (int i = 0; i < 7; ++i) {
        QElapsedTimer t;
        t.start();
        const QString encoded = ai::encodeFrame(frame);
        ours << t.nsecsElapsed() / 1e6;
        if (encoded.isEmpty())
            return 1;
    }
    const QString png = dir.filePath("in.png");
    frame.save(png);
    QList<double> ffmpeg;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        QProcess p;
        // -y is needed from the second run on, when out.jpg already exists. The -1 keeps the
        // aspect ratio: 2160 x 1568 / 3840 = 882 lines.
        p.start("ffmpeg", {"-v", "error", "-y", "-i", png, "-vf", "scale=1568:-1", "-q:v", "3", dir.filePath("out.jpg")});
        p.waitForFinished(60000);
        ffmpeg << t.nsecsElapsed() / 1e6;
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return 1;
    }
    // A ratio below 1 means encodeFrame took less time than the baseline.
    std::printf("encodeFrame 3840x2160: %.1f ms; ffmpeg -i in.png -vf scale=1568:-1 -q:v 3 out.jpg: %.1f ms; "
                "ratio %.2f\n",
                median(ours), median(ffmpeg), median(ours) / median(ffmpeg));
    // The same command without the PNG decode: the frame's BGRA bytes on a pipe.
    QList<double> raw;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        QProcess p;
        p.start("ffmpeg", {"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "3840x2160", "-i", "-",
                           "-vf", "scale=1568:-1", "-q:v", "3", dir.filePath("raw.jpg")});
        p.waitForStarted(10000);
        // Format_RGB32 lies in memory as B, G, R, filler on a little-endian machine, which fits
        // bgra. Rows of 3840 x 4 bytes need no padding, so the 33,177,600 bytes form exactly one
        // frame.
        p.write(reinterpret_cast<const char *>(frame.constBits()), frame.sizeInBytes());
        // Tells ffmpeg that the input has ended once the queued bytes are written; with the pipe
        // left open it would go on waiting for another frame.
        p.closeWriteChannel();
        p.waitForFinished(60000);
        raw << t.nsecsElapsed() / 1e6;
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return 1;
    }
    std::printf("encodeFrame 3840x2160: %.1f ms; ffmpeg -f rawvideo -i - (BGRA on a pipe) -vf scale=1568:-1 -q:v 3: "
                "%.1f ms; ratio %.2f\n",
                median(ours), median(raw), median(ours) / median(raw));

    // 2. Twenty frames in one polish request, on this (the GUI) thread.
    QList<recording::PolishFrame> frames;
    // QImage shares its pixels between copies, so the twenty entries hold one frame's memory, not
    // twenty.
    for (int i = 0; i < 20; ++i)
        frames << recording::PolishFrame {QStringLiteral("f%1").arg(i), i * 1000, {}, {}, frame};
    QList<double> polish;
    for (int i = 0; i < 3; ++i) {
        ai::AIService service;
        service.setBackendUrl(QStringLiteral("http://127.0.0.1:9"));
        service.setAccessToken(QStringLiteral("bench"));
        QElapsedTimer t;
        t.start();
        service.polishScript(QStringLiteral("tutorial"), QStringLiteral("general"), frames, {}, {}, 20000);
        // Read as soon as polishScript() returns: this is how long the calling thread is held up,
        // without work left for later and without the cancel below.
        polish << t.nsecsElapsed() / 1e6;
        service.cancelRequest();
    }
    std::printf("polishScript, 20 frames of 3840x2160 on the GUI thread: %.1f ms; budget 100 ms; ratio %.2f\n",
                median(polish), median(polish) / 100.0);

    // 3. A 10 MB stream.
    QByteArray stream;
    int n = 0;
    // The size is tested before each append, so the stream ends less than one event past 10 MiB.
    // The blank line after each data line is what closes an event.
    while (stream.size() < 10 * 1024 * 1024) {
        stream += "data: " + QJsonDocument(QJsonObject {{"type", "chunk"}, {"text", QString("word %1 ").arg(n++).repeated(6)}})
                                 .toJson(QJsonDocument::Compact)
                  + "\n\n";
    }
    QList<double> reader;
    int events = 0;
    for (int run = 0; run < 5; ++run) {
        ai::SSEClient client;
        events = 0;
        // With no receiver object the lambda runs directly in the emitting thread, so it needs no
        // event loop. The count restarts for each run, and the last run's is printed.
        QObject::connect(&client, &ai::SSEClient::eventReceived, [&] { ++events; });
        PieceReply reply;
        client.start(&reply);
        QElapsedTimer t;
        t.start();
        // Pieces are cut at fixed 64 KiB steps, wherever that falls within an event, so the reader
        // has to join events split across two pieces. The last piece is just the short remainder.
        for (qsizetype i = 0; i < stream.size(); i += 64 * 1024)
            reply.feed(stream.constData() + i, std::min<qsizetype>(64 * 1024, stream.size() - i));
        reply.end();
        reader << t.nsecsElapsed() / 1e6;
    }
    const QString streamFile = dir.filePath("stream.txt");
    QFile f(streamFile);
    f.open(QIODevice::WriteOnly);
    f.write(stream);
    // Closing flushes the buffered bytes, so node finds the complete stream.
    f.close();
    QProcess node;
    // The npm test packages live under tests/; node resolves require() from
    // the script's own folder, so it is told where they are.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NODE_PATH"), QStringLiteral(VELMARINTH_SOURCE_DIR_TEXT "/tests/node_modules"));
    node.setProcessEnvironment(env);
    node.setWorkingDirectory(QStringLiteral(VELMARINTH_SOURCE_DIR_TEXT "/tests"));
    node.start("node", {QStringLiteral(VELMARINTH_SOURCE_DIR_TEXT "/bench/ai/parse_baseline.js"), streamFile});
    node.waitForFinished(120000);
    // The baseline's time and event count come from the JSON the script prints, not from a timer
    // around the process as with ffmpeg.
    const QJsonObject base = QJsonDocument::fromJson(node.readAllStandardOutput()).object();
    // Both event counts are printed so that a difference in what the two parsers found shows
    // beside the times.
    std::printf("SSE reader, %.1f MB, %d events: %.1f ms; npm eventsource-parser (%d events): %.1f ms; ratio %.2f\n",
                stream.size() / 1048576.0, events, median(reader), base["events"].toInt(), base["ms"].toDouble(),
                median(reader) / base["ms"].toDouble());
    return 0;
}
