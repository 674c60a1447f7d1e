// The H.264 pieces the mirroring receiver applies to stream bytes: the avcC
// record of a codec packet, the SPS it carries, and the AVCC to Annex-B
// conversion of an access unit.
//
// Input: a flags byte (bit 0: IDR), a record (the avcC payload), then the
// access unit. Every piece works on a guarded copy, so a read past its
// input crashes even where instrumentation would not see it.
//
// Checked: avcC entries lie inside the record; the SPS size is an int pair
// or invalid; emulation-prevention removal matches a plain re-reading; both
// conversions agree with each other and with the format written out here
// once more (start codes in place of lengths, parameter sets in front of an
// IDR unit, a forbidden bit dropping everything).

#include "fuzz/support/FuzzSupport.h"

#include "fuzz/media/H264Reference.h"
#include "media/H264Bitstream.h"

using namespace velmarinth;
using namespace velmarinth::fuzz;
using namespace velmarinth::media;


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const bool idr = in.u8() & 1;
    const QByteArray record = in.record();
    const QByteArray unit = in.rest();

    const GuardedBytes avcc(record.constData(), size_t(record.size()));
    const AvcCParameterSets sets = parseAvcC(avcc.data(), avcc.size());
    FUZZ_CHECK(sets.sps.size() + sets.pps.size() <= record.size());
    if (!sets.sps.isEmpty())
        FUZZ_CHECK(record.contains(sets.sps));
    if (!sets.pps.isEmpty())
        FUZZ_CHECK(record.contains(sets.pps));

    // The SPS of the record, and the record itself read as an SPS.
    for (const QByteArray &candidate : {sets.sps, record}) {
        const GuardedBytes guarded(candidate.constData(), size_t(candidate.size()));
        const QByteArray copy(reinterpret_cast<const char *>(guarded.data()), qsizetype(guarded.size()));
        const SpsInfo info = parseSps(copy);
        if (!info.valid)
            FUZZ_CHECK(info.width == 0 && info.height == 0);
        FUZZ_CHECK(removeEmulationPrevention(guarded.data(), guarded.size()) == referenceUnescape(candidate));
    }

    const GuardedBytes payload(unit.constData(), size_t(unit.size()));
    const QByteArray converted = avccToAnnexB(payload.data(), payload.size(), idr, sets.sps, sets.pps);
    FUZZ_CHECK(converted == referenceAnnexB(unit, idr, sets.sps, sets.pps));

    // In place, as the receiver does it: behind exactly the prefix it asks for.
    const qsizetype prefix = annexBPrefixSize(idr, sets.sps, sets.pps);
    QByteArray buffer(prefix, '\x5a');
    buffer += unit;
    avccToAnnexBInPlace(buffer, prefix, idr, sets.sps, sets.pps);
    FUZZ_CHECK(buffer == converted);
    return 0;
}
