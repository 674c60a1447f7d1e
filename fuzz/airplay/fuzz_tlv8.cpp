// TLV8, the item format of the pairing messages: any bytes decode without
// reading past the input, the decoded values never hold more bytes than came
// in, and what the decoder returns encodes and decodes to itself (fragments
// of a long value joined, repeated types joined, empty values kept).

#include "fuzz/support/FuzzSupport.h"

#include "airplay/Tlv8.h"

#include <map>

using namespace velmarinth;
using namespace velmarinth::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const GuardedBytes input(data, size);
    const Tlv8Map map = decodeTlv8(input.data(), input.size());

    size_t held = 0;
    for (const auto &[type, value] : map)
        held += value.size() + 2;
    // Every type present came with at least its two header bytes.
    FUZZ_CHECK(held <= size || map.empty());

    // The format read item by item, written out here once more.
    std::map<uint8_t, std::vector<uint8_t>> reference;
    for (size_t p = 0; p + 2 <= size && p + 2 + data[p + 1] <= size; p += 2 + data[p + 1]) {
        std::vector<uint8_t> &value = reference[data[p]];
        value.insert(value.end(), data + p + 2, data + p + 2 + data[p + 1]);
    }
    FUZZ_CHECK(reference.size() == map.size());
    for (const auto &[type, value] : reference) {
        const std::vector<uint8_t> *found = tlv8Find(map, Tlv8Type(type));
        FUZZ_CHECK(found && *found == value);
    }

    // Encode in a fixed order and decode again: the same map.
    std::vector<Tlv8Item> items;
    for (const auto &[type, value] : std::map<uint8_t, std::vector<uint8_t>>(map.begin(), map.end()))
        items.emplace_back(type, value);
    const std::vector<uint8_t> encoded = encodeTlv8(items);
    const Tlv8Map again = decodeTlv8(encoded);
    FUZZ_CHECK(again == map);

    // The encoding is a whole number of items.
    for (size_t p = 0; p + 2 <= encoded.size();) {
        const size_t length = encoded[p + 1];
        FUZZ_CHECK(p + 2 + length <= encoded.size());
        p += 2 + length;
    }
    return 0;
}
