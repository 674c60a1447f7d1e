/*
 * Turns item lists into TLV8 bytes and bytes into a map by type, splitting long values on the way
 * out and joining them on the way in.
 */
#include "airplay/Tlv8.h"

#include <algorithm>

namespace velmarinth {

std::vector<uint8_t> encodeTlv8(const std::vector<Tlv8Item> &items)
{
    size_t total = 0;
    // A 300-byte value needs two headers, 304 bytes in all; an empty one still needs its header.
    for (const Tlv8Item &item : items)
        total += item.value.size() + 2 * std::max<size_t>(1, (item.value.size() + 254) / 255);
    std::vector<uint8_t> out;
    out.reserve(total);
    for (const Tlv8Item &item : items) {
        if (item.value.empty()) {
            out.push_back(item.type);
            out.push_back(0);
            continue;
        }
        // 300 bytes become fragments of 255 and 45; exactly 255 bytes make one fragment, with no
        // empty one after it.
        for (size_t offset = 0; offset < item.value.size();) {
            const size_t n = std::min<size_t>(255, item.value.size() - offset);
            out.push_back(item.type);
            out.push_back(uint8_t(n));
            out.insert(out.end(), item.value.begin() + std::ptrdiff_t(offset), item.value.begin() + std::ptrdiff_t(offset + n));
            offset += n;
        }
    }
    return out;
}

Tlv8Map decodeTlv8(const uint8_t *data, size_t size)
{
    Tlv8Map map;
    size_t p = 0;
    while (size >= 2 && p + 2 <= size) {
        const uint8_t type = data[p];
        const size_t length = data[p + 1];
        const size_t end = p + 2 + length;
        // In 06 01 03 07 05 the second item would end at 10, past size 5, so only State = 3 is
        // kept.
        if (end > size)
            break; // truncated: keep what came before
        // A zero-length item makes an entry too, so tlv8Find can tell empty from absent. Fragments
        // are joined even when other types stand between them.
        std::vector<uint8_t> &value = map[type];
        value.insert(value.end(), data + p + 2, data + end);
        p = end;
    }
    return map;
}

Tlv8Map decodeTlv8(const std::vector<uint8_t> &bytes) { return decodeTlv8(bytes.data(), bytes.size()); }

const std::vector<uint8_t> *tlv8Find(const Tlv8Map &map, Tlv8Type type)
{
    // The result points into the map and lasts no longer than its entry.
    const auto it = map.find(uint8_t(type));
    return it == map.end() ? nullptr : &it->second;
}

} // namespace velmarinth
