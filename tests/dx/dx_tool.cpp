// A small program the tests run in a process of its own, because the shared
// device and the availability probe are decided once per process:
//
//   dx_tool caps             device, capabilities, probe answer, and what the
//                            capture and image encoders say on open
//   dx_tool retry            a failed device creation is tried again
//   dx_tool fsize PATH BYTES records with a file-size limit: the write error
//                            must surface and finish must fail
//
// Output: "key: value" lines on stdout.

#include "recording/dx/DxCaptureEncoder.h"
#include "recording/dx/DxImageEncoder.h"
#include "tests/dx/DxTestUtil.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

using namespace velmarinth::recording::dx;
using namespace velmarinth::test::dx;

namespace {

void put(const char *key, const QString &value)
{
    std::printf("%s: %s\n", key, value.toUtf8().constData());
    std::fflush(stdout);
}

int caps()
{
    QString error;
    auto device = DxDevice::acquireShared(&error);
    put("device", device ? QStringLiteral("ok") : error);
    if (device)
        put("caps", device->caps().toString());
    QString why;
    const bool available = DxCaptureEncoder::isAvailable(&why);
    put("available", available ? QStringLiteral("1") : QStringLiteral("0"));
    put("reason", why);

    QTemporaryDir dir;
    if (device) {
        DxCaptureEncoder enc;
        const bool ok = enc.open(device, {dir.filePath(QStringLiteral("c.mp4")), 64, 64, 30, 0}, &why);
        put("capenc", ok ? QStringLiteral("ok") : why);
        enc.abort();
    }
    DxImageEncoder image;
    const bool ok = image.open({dir.filePath(QStringLiteral("i.mp4")), 64, 64, 30, 0}, &why);
    put("imageenc", ok ? QStringLiteral("ok") : why);
    return 0;
}

int retry()
{
    qputenv("VELMARINTH_DX_OFF", "device");
    QString error;
    auto first = DxDevice::acquireShared(&error);
    put("first", first ? QStringLiteral("ok") : error);
    qunsetenv("VELMARINTH_DX_OFF");
    auto second = DxDevice::acquireShared(&error);
    put("second", second ? QStringLiteral("ok") : error);
    return 0;
}

// Noise does not compress, so the file grows fast.
QImage noise(int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y)
        random.fillRange(reinterpret_cast<quint32 *>(image.scanLine(y)), width);
    return image;
}

int fsize(const QString &path, qint64 limit)
{
    // Beyond the limit writes fail with EFBIG instead of killing us.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{rlim_t(limit), rlim_t(limit)};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) {
        put("setup", QStringLiteral("setrlimit failed"));
        return 1;
    }
    auto device = DxDevice::acquireShared();
    DxCaptureEncoder enc;
    QString why;
    if (!enc.open(device, {path, 640, 360, 30, 20000000}, &why)) {
        put("open", why);
        return 0;
    }
    put("open", QStringLiteral("ok"));
    QString writeResult = QStringLiteral("ok");
    for (int i = 0; i < 300; ++i) {
        auto texture = uploadImage(*device, noise(640, 360, quint32(i)));
        if (!enc.writeFrame(texture.get(), i, &why)) {
            if (!why.contains(QLatin1String("encoder backlog"))) {
                writeResult = why;
                break;
            }
        }
    }
    put("write", writeResult);
    const bool finished = enc.finish(&why);
    put("finish", finished ? QStringLiteral("ok") : why);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1, QStringLiteral("caps"));
    if (mode == QLatin1String("caps"))
        return caps();
    if (mode == QLatin1String("retry"))
        return retry();
    if (mode == QLatin1String("fsize") && args.size() == 4)
        return fsize(args.at(2), args.at(3).toLongLong());
    std::fprintf(stderr, "usage: dx_tool caps | retry | fsize PATH BYTES\n");
    return 2;
}
