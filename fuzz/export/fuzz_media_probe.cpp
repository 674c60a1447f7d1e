// What the exporter reads from ffprobe and ffmpeg, from any bytes. The first
// byte chooses the reader; the rest is the tool's output.
// Probe mode: every value that comes out is one a command may carry (a
// finite duration in range, both frame sides or neither, a finite rate in
// range), `ok` says exactly what it promises, the result does not depend on
// the text's surroundings (the same JSON indented by QJsonDocument reads the
// same), and a document past the size bound reads as nothing known.
// Filter-list mode: a listing holding a line whose second column is
// "drawtext" always counts, whatever comes before or after it, and a listing
// without the word never does.

#include "fuzz/support/FuzzSupport.h"
#include "recording/export/MediaProbe.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

bool same(const MediaProbe &a, const MediaProbe &b)
{
    return a.durationSec == b.durationSec && a.width == b.width && a.height == b.height && a.fps == b.fps
           && a.hasAudio == b.hasAudio && a.ok == b.ok;
}

bool isDefault(const MediaProbe &p)
{
    return same(p, MediaProbe {});
}

void checkProbe(const QByteArray &json)
{
    const MediaProbe probe = parseMediaProbeJson(json);
    FUZZ_CHECK(std::isfinite(probe.durationSec));
    FUZZ_CHECK(probe.durationSec >= 0.0 && probe.durationSec <= kMaxProbeDurationSec);
    FUZZ_CHECK((probe.width == 0) == (probe.height == 0));
    if (probe.width != 0) {
        FUZZ_CHECK(probe.width >= 1 && probe.width <= kMaxProbeFrameSide);
        FUZZ_CHECK(probe.height >= 1 && probe.height <= kMaxProbeFrameSide);
    }
    FUZZ_CHECK(std::isfinite(probe.fps) && probe.fps > 0.0 && probe.fps <= kMaxProbeFps);
    FUZZ_CHECK(probe.ok == (probe.width >= 1 && probe.height >= 1 && probe.durationSec > 0.0));
    // Read twice, the same.
    FUZZ_CHECK(same(parseMediaProbeJson(json), probe));

    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject()) {
        FUZZ_CHECK(isDefault(probe));
        return;
    }
    // The same document written out again (another layout, the same values),
    // where the document parser itself reads it back the same (it does not
    // for some texts ffprobe never writes, e.g. a byte order mark opening a
    // key).
    const QByteArray indented = doc.toJson(QJsonDocument::Indented);
    if (indented.size() <= kMaxToolDocument && QJsonDocument::fromJson(indented) == doc)
        FUZZ_CHECK(same(parseMediaProbeJson(indented), probe));
    // Past the bound nothing is read, however valid the text.
    static QByteArray padded(kMaxToolDocument + 1, ' ');
    if (json.size() <= kMaxToolDocument) {
        std::memcpy(padded.data(), json.constData(), size_t(json.size()));
        FUZZ_CHECK(isDefault(parseMediaProbeJson(padded)));
        std::memset(padded.data(), ' ', size_t(json.size()));
    }
}

// The listing's promise, line by line: the second blank-separated column of
// some line is exactly "drawtext" and blanks follow it on that line.
bool hasDrawtextLine(const QString &listing)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList lines = listing.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QStringList columns = line.split(blanks, Qt::SkipEmptyParts);
        if (columns.size() < 2 || columns.at(1) != QLatin1String("drawtext"))
            continue;
        const qsizetype at = line.indexOf(QLatin1String("drawtext"), line.indexOf(columns.at(0)) + columns.at(0).size());
        const qsizetype after = at + 8;
        static const QRegularExpression blank(QStringLiteral("^\\s"));
        if (after < line.size() && blank.match(line.mid(after, 1)).hasMatch())
            return true;
    }
    return false;
}

void checkFilterList(const QByteArray &before, const QByteArray &after)
{
    const QByteArray listing = before + after;
    const bool found = filterListHasDrawtext(listing);
    FUZZ_CHECK(found == filterListHasDrawtext(listing));
    if (!listing.contains("drawtext"))
        FUZZ_CHECK(!found);
    if (listing.size() <= kMaxToolDocument && hasDrawtextLine(QString::fromUtf8(listing)))
        FUZZ_CHECK(found);
    // A real filter line put between any two pieces of text is always found.
    const QByteArray line = "\n T.C drawtext          V->V       Draw text on top of video frames.\n";
    FUZZ_CHECK(filterListHasDrawtext(before + line + after));
}

} // namespace

VELMARINTH_FUZZ_PROCESS_INITIALIZER()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    const uint8_t mode = in.u8();
    if (mode & 1) {
        const QByteArray before = in.record();
        checkFilterList(before, in.rest());
    } else {
        checkProbe(in.rest());
    }
    return 0;
}
