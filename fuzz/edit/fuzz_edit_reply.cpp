// Fuzzes the AI reply reader and everything its operations reach: any byte
// string is a reply. Also checks the linear embedded-JSON scan against its
// per-opening definition and that every op read has finite numbers and, for
// a wallpaper, a path inside the session folder.

#include "fuzz/edit/EditFuzzChecks.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

struct Session {
    QTemporaryDir dir;
    QString canonical;

    Session()
    {
        QImage image(4, 4, QImage::Format_RGB32);
        image.fill(Qt::blue);
        image.save(dir.filePath(QStringLiteral("wall.png")), "PNG");
        QFile notes(dir.filePath(QStringLiteral("notes.png")));
        if (notes.open(QIODevice::WriteOnly))
            notes.write("not a picture");
        canonical = QFileInfo(dir.path()).canonicalFilePath();
    }
};

Session *session = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // No program background folders: only the session's images count.
    qputenv("XDG_DATA_HOME", "/nonexistent-velmarinth-fuzz");
    qputenv("XDG_DATA_DIRS", "/nonexistent-velmarinth-fuzz");
    QCoreApplication::setOrganizationName(QStringLiteral("Velmarinth"));
    QCoreApplication::setApplicationName(QStringLiteral("VelmarinthFuzz"));
    session = new Session;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray reply = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));

    if (size <= 1024) { // the definition is quadratic
        for (const char open : {'[', '{'})
            EDIT_FUZZ_CHECK(embeddedJsonBlocks(reply, open) == test::referenceJsonBlocks(reply, open));
    }

    bool ok = true;
    const std::vector<EditOp> ops = parseEditOpsReply(reply, &ok, session->dir.path());
    if (!ok)
        EDIT_FUZZ_CHECK(ops.empty());
    for (const EditOp &op : ops) {
        EDIT_FUZZ_CHECK(editOpIsFinite(op));
        if (op.target == QLatin1String("background.image") && !op.str.isEmpty())
            EDIT_FUZZ_CHECK(op.str.startsWith(session->canonical + QLatin1Char('/')));
    }

    const int selectedZoom = size > 0 ? int(data[0] % 3) - 1 : -1;
    fuzz::exerciseOps(ops, selectedZoom, QString::fromUtf8(reply.left(200)));

    // The zoom look-up on whatever times the reply carried.
    static const QList<ZoomSegment> segments = test::fullProject().zoom.segments;
    for (const EditOp &op : ops) {
        const int index = zoomSegmentIndexAt(segments, op.atSec);
        EDIT_FUZZ_CHECK(index >= -1 && index < segments.size());
    }
    return 0;
}
