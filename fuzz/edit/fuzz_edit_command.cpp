// Fuzzes the offline command parser and everything its operations reach.
// The first four bytes choose the playhead (tenths of a second) and which
// cursor track and take length the command sees; the rest is the command as
// UTF-8.

#include "fuzz/edit/EditFuzzChecks.h"

#include "recording/edit/EditCommandParser.h"

#include <QSize>

#include <cstddef>
#include <cstdint>
#include <limits>

using namespace velmarinth;
using namespace velmarinth::recording;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const double playhead = double(data[0] | (data[1] << 8)) / 10.0 - 100.0;
    const uint8_t shape = data[2];
    const QString command = QString::fromUtf8(reinterpret_cast<const char *>(data + 4), qsizetype(size - 4));

    QList<CursorSample> cursor;
    if (shape & 1) {
        cursor = {CursorSample{0.0, 960, 540, false}, CursorSample{10.0, 1800, 100, false},
                  CursorSample{20.0, 100, 1000, true}, CursorSample{20.0, -50, 5000, false}};
    }
    if (shape & 2)
        cursor.append(CursorSample{std::numeric_limits<double>::quiet_NaN(), 1, 1, false});
    const QSize video = (shape & 4) ? QSize(1920, 1080) : QSize(0, 0);
    const double duration = (shape & 8) ? 60.0 : (shape & 16) ? 0.0 : double(data[3]);

    const std::vector<EditOp> ops = parseEditCommand(command, playhead, cursor, video, duration);
    for (const EditOp &op : ops) {
        EDIT_FUZZ_CHECK(editOpIsFinite(op));
        if (op.hasRect) {
            EDIT_FUZZ_CHECK(op.rect.x >= 0 && op.rect.x <= 1 && op.rect.y >= 0 && op.rect.y <= 1);
            EDIT_FUZZ_CHECK(op.rect.w >= 0 && op.rect.h >= 0);
        }
    }
    fuzz::exerciseOps(ops, int(shape >> 6) - 1, command);

    // The helpers on the same text.
    const QString lowered = command.toLower();
    double end = -1.0;
    const double start = parseCommandTimes(lowered, &end);
    EDIT_FUZZ_CHECK(std::isfinite(start) && std::isfinite(end));
    extractQuotedText(command);
    colorForWord(lowered);
    return 0;
}
