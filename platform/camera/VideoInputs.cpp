#include "VideoInputs.h"

#include <QDir>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace velmarinth::platform::camera {

namespace {

// The number after "video", or -1 for any other name.
int nodeIndex(const QString &fileName)
{
    if (!fileName.startsWith(QLatin1String("video")))
        return -1;
    bool ok = false;
    const int index = fileName.mid(5).toInt(&ok);
    return ok && index >= 0 ? index : -1;
}

bool describeNode(const QString &path, VideoInput *out)
{
    // Non-blocking: a node held by another program still answers QUERYCAP,
    // and the open must not wait on it.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    v4l2_capability cap{};
    int rc;
    do {
        rc = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
    } while (rc < 0 && errno == EINTR);
    ::close(fd);
    if (rc < 0)
        return false;
    // A device with several nodes describes the node itself in device_caps;
    // `capabilities` is then the whole device's, metadata nodes included.
    const quint32 caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)))
        return false;
    const auto *card = reinterpret_cast<const char *>(cap.card);
    out->node = path;
    out->name = QString::fromUtf8(card, int(strnlen(card, sizeof cap.card))).trimmed();
    if (out->name.isEmpty())
        out->name = QDir(path).dirName();
    return true;
}

} // namespace

QList<VideoInput> videoInputs(const QString &deviceDir)
{
    QList<std::pair<int, QString>> nodes;
    const QDir dir(deviceDir);
    for (const QString &entry : dir.entryList({QStringLiteral("video*")}, QDir::System | QDir::Files)) {
        const int index = nodeIndex(entry);
        if (index >= 0)
            nodes.append({index, dir.filePath(entry)});
    }
    // video10 after video2: the kernel's order, not the names'.
    std::sort(nodes.begin(), nodes.end());
    QList<VideoInput> inputs;
    for (const auto &[index, path] : nodes) {
        VideoInput input;
        if (describeNode(path, &input))
            inputs.append(input);
    }
    return inputs;
}

QString defaultVideoInputName(const QString &deviceDir)
{
    const QList<VideoInput> inputs = videoInputs(deviceDir);
    return inputs.isEmpty() ? QString() : inputs.first().name;
}

} // namespace velmarinth::platform::camera
