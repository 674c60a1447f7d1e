// Mirroring video path benchmarks, each beside its outside baseline:
//
// - receive + decrypt + framing on loopback TCP (the benchmark's thread
//   streams AES-CTR encrypted packets; units counted as the receiver emits
//   them; the receiver thread's own CPU time gives its cost per byte),
//   against loopback TCP alone (a thread that only reads the same packets),
//   a memcpy and an in-process AES-128-CTR pass over the same bytes, and
//   `openssl speed -evp aes-128-ctr -bytes N` (printed first);
// - decode + conversion frames per second at 1170x2532 and 1920x1080 on the
//   memory path and the texture route, against
//   `ffmpeg -threads 2 -i clip.h264 -f rawvideo -pix_fmt bgr0 -f null -
//   -benchmark` on the same clip, and against the 16.7 ms of a 60 fps frame;
// - full-size and scaled read-backs of a 1170x2532 frame (scaled on the
//   device, or from pixels already in memory) against a memcpy of the same
//   bytes.
//
// --cores=N (default 2) pins the process, and the processes it starts, to
// the first N CPUs.

#include "airplay/AesCtrContinuous.h"
#include "foundation/AppPaths.h"
#include "bench/support/BenchCores.h"
#include "media/MirrorFrame.h"
#include "media/VideoDecoder.h"
#include "media/VideoReceiver.h"
#include "recording/dx/DxDevice.h"
#include "tests/media/VideoTestSupport.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

using namespace velmarinth;
using namespace velmarinth::media;

namespace {

// Points at the directory on main()'s stack. It is set before the benchmarks run, and clip()
// dereferences it without a check, so clip() may be called only after main() has set it.
QTemporaryDir *g_dir = nullptr;
int g_cores = 2;

// The Sender and the receiver must both start from this key and counter block. With different
// values the receiver's keystream would not undo the sender's, and the decrypted NAL lengths would
// be noise.
const std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::uint8_t kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// ---- receive + decrypt + framing ----

// One AVCC unit of `size` payload bytes (a P slice header byte, then noise).
std::vector<std::uint8_t> makeUnit(std::size_t size)
{
    // The size must be at least 5, for the four length bytes and the slice header byte. The fixed
    // seed gives the same bytes on each run, so timings compare like with like.
    std::vector<std::uint8_t> p(size);
    std::mt19937 rng(7);
    for (auto &b : p)
        b = std::uint8_t(rng());
    // The length leaves out its own four bytes and goes in big-endian. A unit of 16384 bytes gives
    // 16380, or 0x3FFC, stored as 00 00 3F FC.
    const std::uint32_t nal = std::uint32_t(size - 4);
    p[0] = std::uint8_t(nal >> 24);
    p[1] = std::uint8_t(nal >> 16);
    p[2] = std::uint8_t(nal >> 8);
    p[3] = std::uint8_t(nal);
    p[4] = 0x41;
    return p;
}

// Reads the clock of the thread that calls it, so it has to run on the thread being measured. That
// is why both users call it inside the receiving code and hand the value over through an atomic.
std::int64_t threadCpuNs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int connectLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // Turns off Nagle's algorithm. Otherwise the short tail of a packet could wait for an
    // acknowledgement of earlier data, and that delay would show up as receive time.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// The sender side, on the benchmark's thread: encrypts each payload with
// the stream's keystream and writes header and payload.
struct Sender {
    // Not owned: there is no destructor, so the benchmark that connects the socket also closes it.
    int fd = -1;
    // The keystream position carries on from packet to packet, so one Sender serves one
    // connection, and its packets must arrive in the order they were encrypted.
    crypto::AesCtrContinuous cipher {kKey, kIv};
    std::vector<std::uint8_t> packet;

    void sendAll(const std::uint8_t *p, std::size_t n)
    {
        while (n) {
            // send() may take only part of the buffer, so the loop advances by what was accepted.
            // MSG_NOSIGNAL turns a closed peer into an error return, where a SIGPIPE would end the
            // whole process.
            const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0)
                return;
            p += w;
            n -= std::size_t(w);
        }
    }
    void stream(const std::vector<std::uint8_t> &unit, int count)
    {
        packet.resize(128 + unit.size());
        for (int i = 0; i < count; ++i) {
            std::memset(packet.data(), 0, 128);
            const std::uint32_t size = std::uint32_t(unit.size());
            // The payload size goes into the header in the host's byte order, unlike the
            // big-endian NAL length inside the payload. The rest of the 128-byte header stays
            // zero, and none of it is encrypted.
            std::memcpy(packet.data(), &size, 4);
            // Copied afresh for each packet because the cipher works in place. Reusing the buffer
            // would encrypt the previous packet's ciphertext again.
            std::memcpy(packet.data() + 128, unit.data(), unit.size());
            // CTR mode XORs the data with the keystream, so the decrypting call also encrypts.
            cipher.decrypt_packet(packet.data() + 128, unit.size());
            sendAll(packet.data(), packet.size());
        }
    }
};

void waitFor(const std::atomic<std::uint64_t> &counter, std::uint64_t target)
{
    // The acquire load pairs with the release increment in the receiving thread: once the count is
    // seen, the CPU time stored just before it is visible too. Sleeping leaves the pinned cores to
    // the receiver, where a spin would compete with it.
    while (counter.load(std::memory_order_acquire) < target)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

void BM_ReceiveDecryptFrame(benchmark::State &state)
{
    const std::size_t size = std::size_t(state.range(0));
    // About 32 MiB per iteration at each size: 2048 packets of 16 KiB, 512 of 64 KiB or 128 of 256
    // KiB. The minimum of 8 takes over only above 4 MiB.
    const int perIteration = int(std::max<std::size_t>(8, (32u << 20) / size));
    const std::vector<std::uint8_t> unit = makeUnit(size);

    VideoReceiver receiver(0);
    std::atomic<std::uint64_t> units {0};
    std::atomic<std::int64_t> workerCpu {0};
    // The direct connection runs the lambda on the emitting thread, so threadCpuNs() reads that
    // thread's clock. A queued call would wait for an event loop that the benchmark's thread does
    // not run.
    QObject::connect(&receiver, &VideoReceiver::nalDataReady, &receiver,
                     [&](const QByteArray &, bool) {
                         // Stored before the counter goes up. In the other order, waitFor() could
                         // return while this still held the previous unit's time.
                         workerCpu.store(threadCpuNs(), std::memory_order_relaxed);
                         units.fetch_add(1, std::memory_order_release);
                     },
                     Qt::DirectConnection);
    // Binding comes before localPort() is asked for, and the keys are set before the first packet
    // is sent.
    receiver.bind();
    receiver.setStreamSender(QHostAddress("127.0.0.1"));
    receiver.setDecryptionKeys(kKey, kIv);
    receiver.start();
    Sender sender;
    sender.fd = connectLoopback(receiver.localPort());
    // One untimed unit gets connection and thread start-up out of the way and gives workerCpu a
    // first reading to subtract.
    sender.stream(unit, 1);
    waitFor(units, 1);
    const std::int64_t cpuStart = workerCpu.load();

    // A running total that starts at the warm-up unit, because the counter is never reset. With 16
    // KiB units the first iteration waits for 2049, the second for 4097.
    std::uint64_t target = 1;
    for (auto _ : state) {
        target += std::uint64_t(perIteration);
        sender.stream(unit, perIteration);
        waitFor(units, target);
    }
    const double bytes = double(state.iterations()) * perIteration * double(size);
    state.SetBytesProcessed(std::int64_t(bytes));
    // Payload bytes per nanosecond of the receiver's CPU time, which equals decimal GB/s: 33554432
    // bytes in 10 ms of CPU time give about 3.36. Headers are not counted.
    state.counters["receiver_cpu_GB/s"] = bytes / (double(workerCpu.load() - cpuStart) / 1e9) / 1e9;
    ::close(sender.fd);
    receiver.stop();
}

// Baseline: the same packets, encrypted the same way, through loopback TCP
// into a thread that only reads them.
void BM_LoopbackTcpOnly(benchmark::State &state)
{
    const std::size_t size = std::size_t(state.range(0));
    const int perIteration = int(std::max<std::size_t>(8, (32u << 20) / size));
    const std::vector<std::uint8_t> unit = makeUnit(size);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(listener, 1);
    // The address was bound with port 0, so the kernel chose a free port. This call writes it back
    // into the struct for the connect below.
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    Sender sender;
    // Connecting before accept() works on one thread because the kernel completes the handshake
    // for a listening socket and queues the connection.
    sender.fd = connectLoopback(ntohs(a.sin_port));
    const int peer = ::accept(listener, nullptr, nullptr);
    const int buffer = 2 * 1024 * 1024;
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

    std::atomic<std::uint64_t> packets {0};
    std::atomic<std::int64_t> readerCpu {0};
    std::thread reader([&] {
        std::vector<std::uint8_t> b(128 + size);
        for (;;) {
            // MSG_WAITALL makes one call return one whole packet, 16512 bytes for a 16 KiB
            // payload. A short count, zero or an error ends the thread, which is how the shutdown
            // below stops it.
            const ssize_t n = ::recv(peer, b.data(), b.size(), MSG_WAITALL);
            if (n != ssize_t(b.size()))
                return;
            readerCpu.store(threadCpuNs(), std::memory_order_relaxed);
            packets.fetch_add(1, std::memory_order_release);
        }
    });
    sender.stream(unit, 1);
    waitFor(packets, 1);
    const std::int64_t cpuStart = readerCpu.load();
    std::uint64_t target = 1;
    for (auto _ : state) {
        target += std::uint64_t(perIteration);
        sender.stream(unit, perIteration);
        waitFor(packets, target);
    }
    const double bytes = double(state.iterations()) * perIteration * double(size);
    state.SetBytesProcessed(std::int64_t(bytes));
    state.counters["reader_cpu_GB/s"] = bytes / (double(readerCpu.load() - cpuStart) / 1e9) / 1e9;
    ::shutdown(peer, SHUT_RDWR);
    // The shutdown wakes the reader from a blocked recv(), so the join can finish. The descriptors
    // are closed only afterwards, when no thread uses them.
    reader.join();
    ::close(peer);
    ::close(sender.fd);
    ::close(listener);
}

void BM_Memcpy(benchmark::State &state)
{
    const std::size_t size = std::size_t(state.range(0));
    std::vector<std::uint8_t> a = makeUnit(size), b(size);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), size);
        // Together with the clobber below, this makes the compiler treat the copied bytes as read.
        // Without it the copy could be optimised away.
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

void BM_AesCtrInProcess(benchmark::State &state)
{
    const std::size_t size = std::size_t(state.range(0));
    std::vector<std::uint8_t> a = makeUnit(size);
    crypto::AesCtrContinuous cipher(kKey, kIv);
    for (auto _ : state) {
        // Each pass works on the previous pass's output. That does not matter here, since the cost
        // of CTR does not depend on the data.
        cipher.decrypt_packet(a.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

// ---- decode + conversion ----

struct Clip {
    QString path;
    int width = 0;
    int height = 0;
    QList<QByteArray> units;
};

// Makes each clip once and keeps it for later benchmarks. The key is the width alone, so each size
// needs its own width, as 1170 and 1920 have. The returned reference stays valid because map nodes
// do not move.
const Clip &clip(int width, int height)
{
    static std::map<int, Clip> clips;
    auto it = clips.find(width);
    if (it != clips.end())
        return it->second;
    Clip c;
    c.width = width;
    c.height = height;
    c.path = g_dir->path() + QStringLiteral("/clip%1x%2.h264").arg(width).arg(height);
    QProcess p;
    // 120 frames at 60 fps make two seconds of video. There are no B-frames, so decode order is
    // display order, and key frames are at most 60 frames apart.
    p.start(AppPaths::ffmpegPath(),
            {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             QStringLiteral("testsrc2=size=%1x%2:rate=60").arg(width).arg(height), "-frames:v", "120", "-c:v",
             "libx264", "-preset", "veryfast", "-bf", "0", "-g", "60", "-b:v", "12M", "-pix_fmt", "yuv420p",
             "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", c.path});
    p.waitForFinished(-1);
    // The access units as the receiver hands them to the decoder.
    c.units = test::receiverUnits(c.path);
    if (c.units.isEmpty())
        qFatal("could not make the clip with ffmpeg");
    return clips.emplace(width, c).first->second;
}

void BM_Decode(benchmark::State &state, int width, int height, bool texture)
{
    const Clip &c = clip(width, height);
    VideoDecoder decoder;
    decoder.setTextureRoute(texture);
    std::int64_t frames = 0;
    // Counts frames delivered, not units fed, so a unit that yields no frame does not raise the
    // rate.
    QObject::connect(&decoder, &VideoDecoder::mirrorFrameReady, &decoder,
                     [&](const MirrorFramePtr &f) { frames += f ? 1 : 0; }, Qt::DirectConnection);
    for (auto _ : state)
        for (const QByteArray &unit : c.units)
            decoder.decode(unit);
    state.SetItemsProcessed(frames);
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    // The inverted rate is the time per frame: 240 frames in 2 s are 120 fps and 0.0083 s, to be
    // held against the 16.7 ms budget.
    state.counters["sec/frame"] =
        benchmark::Counter(double(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FfmpegCliDecode(benchmark::State &state, int width, int height)
{
    const Clip &c = clip(width, height);
    for (auto _ : state) {
        QProcess p;
        // ffmpeg writes its report to stderr, while readAll() reads standard output, so the two
        // are merged.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(AppPaths::ffmpegPath(), {"-hide_banner", "-threads", "2", "-i", c.path, "-f", "rawvideo", "-pix_fmt",
                                          "bgr0", "-f", "null", "-", "-benchmark"});
        p.waitForFinished(-1);
        const QString out = QString::fromUtf8(p.readAll());
        const QRegularExpressionMatch m = QRegularExpression("rtime=([0-9.]+)s").match(out);
        const double seconds = m.hasMatch() ? m.captured(1).toDouble() : -1;
        // Uses the wall time ffmpeg reports for itself in place of the time around the process. It
        // takes effect because the registration asks for manual time.
        state.SetIterationTime(seconds);
        // The unit count stands for the frame count: 120 units in 1.5 s are 80 fps. Each iteration
        // overwrites the counters, so they show the last one.
        state.counters["fps"] = double(c.units.size()) / seconds;
        state.counters["sec/frame"] = seconds / double(c.units.size());
    }
}

// ---- read-backs ----

// What: 0 full-size read-back, 1 scaled on the device (pixels not read back
// yet), 2 scaled from the full-size pixels in memory (as every frame of the
// decoder's texture route has them).
void BM_Readback(benchmark::State &state, int what)
{
    auto device = recording::dx::DxDevice::acquireShared();
    MirrorFramePool pool(device, 4);
    const QSize size(1170, 2532);
    {
        // Something other than zeros in the texture.
        const MirrorFramePtr f = pool.acquire(size.width(), size.height());
        QImage image(size, QImage::Format_RGB32);
        image.fill(qRgb(30, 140, 200));
        // The device is shared, so its context is used only while this mutex is held. The block
        // ends before the timed loop, releasing both lock and frame.
        std::lock_guard<std::mutex> lock(device->contextMutex());
        device->context()->updateSubresource(f->texture(), 0, nullptr, image.constBits(), int(image.bytesPerLine()));
    }
    for (auto _ : state) {
        // Each acquire starts a new use of the frame: nothing cached.
        const MirrorFramePtr f = pool.acquire(size.width(), size.height());
        // Reads the full-size pixels with the clock paused, so that only the scaling from memory
        // is timed.
        if (what == 2) {
            state.PauseTiming();
            benchmark::DoNotOptimize(f->image().constBits());
            state.ResumeTiming();
        }
        const QImage image = what == 0 ? f->image() : f->scaledImage(QSize(700, 700));
        benchmark::DoNotOptimize(image.constBits());
    }
    // Counts the full-size source, 11849760 bytes a frame, in all three modes, so the scaled runs
    // compare directly with the full read-back and the memcpy.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * size.width() * size.height() * 4);
}

void BM_ReadbackMemcpy(benchmark::State &state)
{
    const std::size_t bytes = std::size_t(1170) * 2532 * 4;
    std::vector<std::uint8_t> a(bytes, 7), b(bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

// ---- outside baseline printed before the runs ----

void printOpensslSpeed()
{
    // The same three sizes as the 16, 64 and 256 KiB arguments of the in-process AES benchmark, so
    // the figures line up.
    for (const char *bytes : {"16384", "65536", "262144"}) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("openssl", {"speed", "-evp", "aes-128-ctr", "-bytes", bytes, "-seconds", "2"});
        p.waitForFinished(-1);
        const QStringList lines = QString::fromUtf8(p.readAll()).split('\n');
        for (const QString &line : lines)
            if (line.startsWith("AES-128-CTR") || line.startsWith("aes-128-ctr"))
                std::printf("openssl speed -evp aes-128-ctr -bytes %s: %s\n", bytes,
                            qPrintable(line.simplified()));
    }
    std::fflush(stdout);
}

} // namespace

// Wall time is used because this thread sleeps while the receiver works, and its own CPU time
// would leave that work out.
BENCHMARK(BM_ReceiveDecryptFrame)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopbackTcpOnly)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AesCtrInProcess)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10);
BENCHMARK(BM_Memcpy)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10);
BENCHMARK_CAPTURE(BM_Decode, phone_1170x2532_memory, 1170, 2532, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, phone_1170x2532_texture, 1170, 2532, true)->Unit(benchmark::kMillisecond)->UseRealTime();
// Three fixed iterations, since each one starts a process and decodes the whole clip.
BENCHMARK_CAPTURE(BM_FfmpegCliDecode, phone_1170x2532, 1170, 2532)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, hd_1920x1080_memory, 1920, 1080, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, hd_1920x1080_texture, 1920, 1080, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FfmpegCliDecode, hd_1920x1080, 1920, 1080)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Readback, full_1170x2532, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Readback, scaled_322x700_on_device, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Readback, scaled_322x700_from_memory, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadbackMemcpy)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    // Comes before the application object and any child process: on Linux, threads and processes
    // inherit CPU affinity when they are created.
    g_cores = bench::takeCoresArgument(argc, argv, rest, g_cores);
    int restCount = int(rest.size());
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.*=false"));
    av_log_set_level(AV_LOG_ERROR);
    // Has to outlive the runs, which read the clips from it. Its destructor removes them when
    // main() returns.
    QTemporaryDir dir;
    g_dir = &dir;
    benchmark::Initialize(&restCount, rest.data());
    benchmark::AddCustomContext("cores", std::to_string(g_cores));
    printOpensslSpeed();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
