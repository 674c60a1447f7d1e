// A take's MP4/MOV file from any bytes (mutated recordings made by ffmpeg
// as seeds), through our own readers of it: the top-level box walk, the
// libavformat probe of a take's video and the repair of a fragmented file
// whose last writes failed.
//
// Invariants: every box the walk hands out starts where asked, has a
// header of 8 or 16 bytes and ends after it; the probe gives finite,
// non-negative facts and a picture size with both sides or neither; the
// repair never grows the file, reports the size it left, leaves the file
// untouched when it says nothing changed, leaves a file whose boxes are all
// complete (a second repair finds nothing to do), and when it drops the
// last fragment whole it only cuts (what stays is the old file's start).
// Sizes are checked before anything is allocated: the target runs with a
// malloc limit (see the options file).

#include "fuzz/support/FuzzSupport.h"
#include "recording/capture/VideoFileProbe.h"
#include "recording/dx/FragmentedMp4Repair.h"
#include "recording/dx/Mp4Box.h"

#include <QFile>
#include <QTemporaryDir>

#include <cmath>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

QString g_path;

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(file.write(bytes) == bytes.size());
}

// Walks the top-level boxes; true when every one is complete. `lastType`
// gets the last complete box's type.
bool walkBoxes(const QString &path, QByteArray *lastType = nullptr)
{
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::ReadOnly));
    const qint64 size = file.size();
    qint64 at = 0;
    int boxes = 0;
    while (at < size) {
        const std::optional<dx::Mp4Box> box = dx::readMp4Box(file, at, size);
        if (!box)
            return false;
        FUZZ_CHECK(box->start == at);
        FUZZ_CHECK(box->header == 8 || box->header == 16);
        FUZZ_CHECK(box->type.size() == 4);
        FUZZ_CHECK(box->end >= box->start + box->header);
        if (box->end > size)
            return false;
        at = box->end;
        if (lastType)
            *lastType = box->type;
        ++boxes;
        FUZZ_CHECK(boxes <= size / 8);
    }
    return true;
}

void checkProbe(const QString &path)
{
    const VideoFileFacts facts = probeVideoFile(path);
    FUZZ_CHECK(facts.frames >= 0);
    FUZZ_CHECK(std::isfinite(facts.seconds) && facts.seconds >= 0.0);
    FUZZ_CHECK(facts.width >= 0 && facts.height >= 0);
    FUZZ_CHECK((facts.width == 0) == (facts.height == 0));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setUpProcess();
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/velmarinth-fuzz-mp4-XXXXXX"));
    g_path = dir.filePath(QStringLiteral("recording.mp4"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    writeFile(g_path, input);
    QByteArray lastType;
    const bool complete = walkBoxes(g_path, &lastType);
    checkProbe(g_path);

    const dx::FragmentedMp4Repair repair = dx::repairFragmentedMp4(g_path);
    const QByteArray after = fileBytes(g_path);
    FUZZ_CHECK(repair.ok);
    FUZZ_CHECK(repair.sizeBefore == input.size());
    FUZZ_CHECK(repair.sizeAfter == after.size());
    FUZZ_CHECK(repair.sizeAfter <= repair.sizeBefore);
    FUZZ_CHECK(repair.samplesKept >= 0 && repair.samplesDropped >= 0);
    FUZZ_CHECK(!repair.detail.isEmpty());
    if (!repair.changed)
        FUZZ_CHECK(after == input);
    // A file whose boxes are whole is left alone, unless it ends with a
    // fragment index whose data never came (that fragment goes).
    if (complete && lastType != "moof")
        FUZZ_CHECK(!repair.changed);
    if (repair.changed && repair.samplesKept == 0)
        FUZZ_CHECK(input.startsWith(after));
    if (repair.changed && repair.samplesKept > 0)
        FUZZ_CHECK(after.size() >= 16);

    // What the repair left is whole: nothing more to do.
    FUZZ_CHECK(walkBoxes(g_path));
    const dx::FragmentedMp4Repair again = dx::repairFragmentedMp4(g_path);
    if (!again.ok || again.changed)
        std::fprintf(stderr, "first repair: %s\nsecond repair: %s\n", qPrintable(repair.detail),
                     qPrintable(again.detail));
    FUZZ_CHECK(again.ok && !again.changed);
    FUZZ_CHECK(fileBytes(g_path) == after);
    checkProbe(g_path);
    return 0;
}
