// A background picture a user picked, or a project names, from any bytes:
// the wallpaper reader the preview, the exports and the picker's copy all
// use, its cover scaling and its cache, and the check that keeps a named
// picture inside the take.
//
// Invariants: a picture comes back only within the texture side bound and
// the decode allocation limit, and nothing is allocated past it (the target
// runs under a malloc limit: a 20000x20000 header is refused from its
// header, not decoded); the cover scaling exactly covers the asked size
// (one side equal, the other at least as large) or gives nothing; the cache
// reads a file once for repeated asks; an accepted picture path is the
// canonical path of a regular file inside the take or the program's
// folders.
//
// Input: a byte choosing the file's suffix, two bytes for the cover size,
// then the file's bytes.

#include "fuzz/support/FuzzSupport.h"
#include "platform/gpu/GpuTypes.h"
#include "recording/edit/EditReplyReader.h"
#include "recording/render/WallpaperImage.h"

#include <QTemporaryDir>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

QString g_session;
QString g_backgrounds;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setUpProcess(true);
    static QTemporaryDir root(QDir::tempPath() + QStringLiteral("/velmarinth-fuzz-bg-XXXXXX"));
    g_session = QFileInfo(root.path()).canonicalFilePath() + QStringLiteral("/take");
    g_backgrounds = QFileInfo(root.path()).canonicalFilePath() + QStringLiteral("/backgrounds");
    QDir().mkpath(g_session);
    QDir().mkpath(g_backgrounds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *const suffixes[] = {"png", "jpg", "gif", "bmp", "webp", "svg", "ppm", "ico", "tiff", "img"};
    fuzz::Reader in(data, size);
    const char *suffix = suffixes[in.u8() % (sizeof suffixes / sizeof *suffixes)];
    const QSize cover(1 + in.u8() % 160, 1 + in.u8() % 90);
    const QByteArray bytes = in.rest();

    const QString path = g_session + QStringLiteral("/background.") + QLatin1String(suffix);
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(bytes) == bytes.size());
    }

    QString why;
    const QImage picture = loadWallpaper(path, &why);
    if (picture.isNull()) {
        FUZZ_CHECK(!why.isEmpty());
    } else {
        FUZZ_CHECK(picture.width() <= platform::gpu::kMaxTextureSide);
        FUZZ_CHECK(picture.height() <= platform::gpu::kMaxTextureSide);
        FUZZ_CHECK(picture.sizeInBytes() <= qsizetype(kWallpaperAllocationLimitMb) * 1024 * 1024);

        const QImage covered = coverScaledWallpaper(picture, cover);
        if (!covered.isNull()) {
            FUZZ_CHECK(covered.width() >= cover.width() && covered.height() >= cover.height());
            FUZZ_CHECK(covered.width() == cover.width() || covered.height() == cover.height());
            FUZZ_CHECK(covered.format() == QImage::Format_ARGB32_Premultiplied);
        }
    }

    for (const bool remember : {false, true}) {
        WallpaperCache cache(remember);
        const QImage first = cache.coverPicture(path, cover);
        const QImage second = cache.coverPicture(path, cover);
        FUZZ_CHECK(first.isNull() == second.isNull());
        FUZZ_CHECK(first.size() == second.size());
        FUZZ_CHECK(first.isNull() == (picture.isNull() || coverScaledWallpaper(picture, cover).isNull()));
        FUZZ_CHECK(cache.reads() == ((remember || !first.isNull()) ? 1 : 2));
    }

    // Named by a project or a reply: only inside the take, canonical.
    for (QString named : {path, QStringLiteral("background.") + QLatin1String(suffix),
                          QStringLiteral("../take/background.") + QLatin1String(suffix)}) {
        if (acceptReplyBackgroundImage(named, g_session, {g_backgrounds})) {
            FUZZ_CHECK(named == QFileInfo(path).canonicalFilePath());
            FUZZ_CHECK(QFileInfo(named).isFile());
        }
    }
    return 0;
}
