// Text typed or pasted into the one-line fields that become stored names
// (the receiver's name, a snapshot's title), from any bytes, through the
// cleaning every such field goes through and, for the receiver's name, the
// settings store and the names it is advertised under.
//
// Invariants: the kept text is within its bound, holds no control
// character, no blank at either end, no two blanks in a row and no
// unpaired surrogate, and cleaning it again changes nothing; text that was
// already clean and short enough is kept as it was. The receiver's name
// read back from settings is the cleaned name (or the default for nothing);
// its advertised instance names are valid UTF-8 within a DNS label, and
// the host label made from it is letters, digits and inner hyphens only.
//
// Input: the first byte picks the field (bit 0) and the decoding (bit 1:
// UTF-16, else UTF-8); bit 2 also stores the name in settings.

#include "airplay/AirPlayDiscovery.h"
#include "airplay/MdnsResponderWin.h"
#include "foundation/SettingsStore.h"
#include "foundation/UserText.h"
#include "fuzz/support/FuzzSupport.h"

#include <QStringDecoder>

using namespace velmarinth;

namespace {

bool isControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

bool clean(const QString &text, qsizetype bound)
{
    if (text.size() > bound)
        return false;
    if (!text.isEmpty() && (text.front().isSpace() || text.back().isSpace()))
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (isControl(c.unicode()))
            return false;
        if (c.isSpace() && c != QLatin1Char(' '))
            return false;
        if (c == QLatin1Char(' ') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char(' '))
            return false;
        if (c.isHighSurrogate() && !(i + 1 < text.size() && text.at(i + 1).isLowSurrogate()))
            return false;
        if (c.isLowSurrogate() && !(i > 0 && text.at(i - 1).isHighSurrogate()))
            return false;
    }
    return true;
}

// Valid UTF-8, a leading byte order mark counting as a character (it is
// one in a name; QString::fromUtf8 would drop it).
bool validUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder(bytes);
    return !decoder.hasError() && text.toUtf8() == bytes;
}

void checkAdvertised(const QString &name)
{
    const auto names = AirPlayDiscovery::serviceNames(name, QStringLiteral("AA:BB:CC:DD:EE:FF"));
    FUZZ_CHECK(names.airplay.size() <= MdnsResponderWin::kMaxLabelBytes);
    FUZZ_CHECK(names.raop.size() <= MdnsResponderWin::kMaxLabelBytes);
    FUZZ_CHECK(validUtf8(names.airplay) && validUtf8(names.raop));
    FUZZ_CHECK(name.toUtf8().startsWith(names.airplay));
    const QByteArray host = MdnsResponderWin::hostLabelFor(names.airplay, "velmarinth");
    FUZZ_CHECK(!host.isEmpty() && host.size() <= MdnsResponderWin::kMaxLabelBytes);
    FUZZ_CHECK(!host.startsWith('-') && !host.endsWith('-') && !host.contains("--"));
    for (const char c : host)
        FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
}

} // namespace

VELMARINTH_FUZZ_PROCESS_INITIALIZER()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    const uint8_t flags = in.u8();
    const QByteArray bytes = in.rest();
    const QString typed = (flags & 2)
        ? QString(reinterpret_cast<const QChar *>(bytes.constData()), bytes.size() / 2)
        : QString::fromUtf8(bytes);
    const qsizetype bound = (flags & 1) ? kMaxTitleUnits : kMaxReceiverNameUnits;

    const QString kept = oneLineText(typed, bound);
    FUZZ_CHECK(clean(kept, bound));
    FUZZ_CHECK(oneLineText(kept, bound) == kept);
    if (clean(typed, bound))
        FUZZ_CHECK(kept == typed);
    // A longer bound never keeps less.
    FUZZ_CHECK(oneLineText(typed, bound + 7).startsWith(kept));

    if (flags & 1)
        return 0;
    checkAdvertised(kept);
    if (flags & 4) {
        SettingsStore &store = SettingsStore::instance();
        FUZZ_CHECK(store.save({{QStringLiteral("receiver_name"), typed}}));
        const QString read = store.receiverName();
        FUZZ_CHECK(read == (kept.isEmpty() ? SettingsStore::defaultReceiverName() : kept));
        checkAdvertised(read);
    }
    return 0;
}
