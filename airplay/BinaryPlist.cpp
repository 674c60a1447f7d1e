/*
 * Turns binary property-list bytes into a Value tree and back. Incoming bytes pass size and header
 * checks, then checkBinaryStructure, which walks the raw object references under its own limits;
 * only then does libplist build nodes, which fromNodeAt copies recursively into Values. Outgoing
 * dictionaries go the other way, through toNode and plist_to_bin. The typed getters read a
 * finished tree and return copies.
 */
#include "airplay/BinaryPlist.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace velmarinth::bplist {

namespace {

[[noreturn]] void fail(const std::string &text) { throw std::runtime_error("bplist: " + text); }

// libplist 2.3 renamed its release functions and gave plist_from_memory a
// format argument; 2.2 (Debian 12) frees with free() and plist_to_bin_free.
void releaseText(void *p)
{
#ifdef VELMARINTH_LIBPLIST_2_3
    plist_mem_free(p);
#else
    free(p);
#endif
}

void releaseBinary(char *p)
{
#ifdef VELMARINTH_LIBPLIST_2_3
    plist_mem_free(p);
#else
    plist_to_bin_free(p);
#endif
}

struct NodeOwner {
    plist_t node = nullptr;
    ~NodeOwner()
    {
        if (node)
            plist_free(node);
    }
};

// ---- structural check of a binary property list before libplist ---------
//
// Layout: "bplist00", the objects, the offset table, and a 32-byte trailer
// {6 unused, offset size, reference size, object count, top object, offset
// table start}, numbers big-endian. Containers (array 0xA, set 0xC, dict 0xD)
// hold references to other objects; everything else is a leaf. The walk
// follows references from the top object exactly as an expanding parser
// would, so repeated references and cycles count every time they are met.

uint64_t readBigEndian(const uint8_t *p, size_t n)
{
    // Each step moves the earlier bytes up by eight bits, so 01 02 gives 258. Callers keep n
    // between 1 and 8; more would shift the leading bytes out.
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

void checkBinaryStructure(const uint8_t *data, size_t size)
{
    constexpr size_t kHeader = 8, kTrailer = 32;
    if (size < kHeader + kTrailer + 1)
        fail("libplist failed to parse buffer");
    const uint8_t *trailer = data + size - kTrailer;
    const size_t offsetSize = trailer[6];
    const size_t refSize = trailer[7];
    const uint64_t objectCount = readBigEndian(trailer + 8, 8);
    const uint64_t topObject = readBigEndian(trailer + 16, 8);
    const uint64_t tableStart = readBigEndian(trailer + 24, 8);
    const uint64_t objectsEnd = size - kTrailer;
    // The division avoids overflow and ensures that every index below objectCount has its whole
    // table entry before the trailer. For a 42-byte list holding one empty dict at offset 8,
    // objectsEnd is 10, tableStart 9 and offsetSize 1, which leaves room for (10 - 9) / 1 = 1
    // object.
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || objectCount == 0
        || topObject >= objectCount || tableStart < kHeader || tableStart > objectsEnd
        || objectCount > (objectsEnd - tableStart) / offsetSize)
        fail("libplist failed to parse buffer");

    // Needs an index below objectCount; the top object and each reference are checked for that
    // before they are pushed. The result lies inside the object area, so the marker byte there can
    // be read.
    auto objectOffset = [&](uint64_t index) -> uint64_t {
        const uint64_t offset = readBigEndian(data + tableStart + index * offsetSize, offsetSize);
        if (offset < kHeader || offset >= tableStart)
            fail("libplist failed to parse buffer");
        return offset;
    };

    struct Pending {
        uint64_t index;
        int depth;
    };
    // The count in a marker's low nibble, or in the integer object after it.
    auto readCount = [&](uint8_t marker, uint64_t &pos) -> uint64_t {
        // A low nibble of 0 to 14 is the count itself; 15 means an integer object follows. For
        // marker DF followed by 10 14 the width is 1 << 0 = 1 byte and the count 0x14 = 20. pos
        // ends on the first byte after the count, where the references or characters begin.
        uint64_t count = marker & 0x0F;
        if (count == 0x0F) {
            if (pos >= tableStart || (data[pos] >> 4) != 0x1)
                fail("libplist failed to parse buffer");
            const size_t width = size_t(1) << (data[pos] & 0x0F);
            ++pos;
            if (width > 8 || width > tableStart - pos)
                fail("libplist failed to parse buffer");
            count = readBigEndian(data + pos, width);
            pos += width;
        }
        return count;
    };

    // An explicit stack, so nesting in the input cannot use up the call stack. Depth starts at 1,
    // as it does for fromNodeAt.
    std::vector<Pending> stack {{topObject, 1}};
    std::vector<bool> stringChecked; // by object index, made when the first UTF-16 string is met
    size_t visited = 0;
    while (!stack.empty()) {
        const Pending item = stack.back();
        stack.pop_back();
        // Cycles already end at the depth limit; this bound is for fan-out. Six arrays, each
        // holding ten references to the next object, need only 60 references but unfold to over a
        // million values.
        if (++visited > kMaxObjects)
            fail("too many objects");
        uint64_t pos = objectOffset(item.index);
        const uint8_t marker = data[pos++];
        const uint8_t kind = marker >> 4;
        if (kind == 0x6) {
            // libplist aborts the process on a UTF-16 string (key or value)
            // that holds U+0000. Each string object is scanned once, however
            // often it is referenced.
            if (stringChecked.empty())
                stringChecked.resize(size_t(objectCount));
            if (stringChecked[size_t(item.index)])
                continue;
            stringChecked[size_t(item.index)] = true;
            const uint64_t units = readCount(marker, pos);
            if (units > (tableStart - pos) / 2)
                fail("libplist failed to parse buffer");
            for (uint64_t i = 0; i < units; ++i) {
                // Looks at whole two-byte units, not at any two neighbouring zero bytes: 01 00 00
                // 41 is U+0100 and U+0041 and passes, although its middle bytes are zero.
                if (data[pos + 2 * i] == 0 && data[pos + 2 * i + 1] == 0)
                    fail("string holds a NUL character");
            }
            continue;
        }
        if (kind != 0xA && kind != 0xC && kind != 0xD)
            continue;
        const uint64_t count = readCount(marker, pos);
        if (count == 0)
            continue;
        // Children would get depth + 1, so a container with content fails at depth 64 while an
        // empty one there passes. fromNodeAt draws the line at the same place.
        if (item.depth >= kMaxDepth)
            fail("nesting too deep");
        const uint64_t refs = kind == 0xD ? count * 2 : count;
        // A dict has a key and a value reference per entry: with 100 bytes left and 2-byte
        // references an array may hold 50 elements, a dict 100 / 2 / 2 = 25 entries. A count of
        // 2^63 would make refs wrap to 0, so this test on count has to come before refs is used.
        if (count > (tableStart - pos) / refSize / (kind == 0xD ? 2 : 1))
            fail("libplist failed to parse buffer");
        if (refs > kMaxObjects)
            fail("too many objects");
        for (uint64_t i = 0; i < refs; ++i) {
            const uint64_t ref = readBigEndian(data + pos + i * refSize, refSize);
            if (ref >= objectCount)
                fail("libplist failed to parse buffer");
            stack.push_back({ref, item.depth + 1});
        }
        if (stack.size() > kMaxObjects)
            fail("too many objects");
    }
}

// Copies the node and everything below it; the node itself stays with its owner. Depth grows by
// one per container, and a failure deep down abandons the whole conversion.
Value fromNodeAt(plist_t node, int depth)
{
    if (!node)
        fail("null plist node");
    // fromNode can be given a tree that never went through checkBinaryStructure, so the limit is
    // needed here too.
    if (depth > kMaxDepth)
        fail("nesting too deep");
    const plist_type type = plist_get_node_type(node);
    switch (type) {
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return Value(v != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return Value(UInt(v));
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return Value(v);
    }
    case PLIST_STRING: {
        char *text = nullptr;
        plist_get_string_val(node, &text);
        String s = text ? String(text) : String();
        releaseText(text);
        return Value(std::move(s));
    }
    case PLIST_ARRAY: {
        Array out;
        const uint32_t n = plist_array_get_size(node);
        out.reserve(n);
        for (uint32_t i = 0; i < n; ++i)
            out.push_back(fromNodeAt(plist_array_get_item(node, i), depth + 1));
        return Value(std::move(out));
    }
    case PLIST_DICT: {
        Dict out;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        struct IterOwner {
            plist_dict_iter p;
            ~IterOwner() { releaseText(p); }
        } iterOwner {iter};
        for (;;) {
            char *key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iter, &key, &item);
            if (!key)
                break;
            std::string name(key);
            releaseText(key);
            // The key was released above, before this recursion can throw. Should a key come
            // twice, the later item replaces the earlier one.
            out.insert_or_assign(std::move(name), fromNodeAt(item, depth + 1));
        }
        return Value(std::move(out));
    }
    case PLIST_DATA: {
        char *bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        Data out;
        if (bytes && length)
            out.assign(reinterpret_cast<const uint8_t *>(bytes), reinterpret_cast<const uint8_t *>(bytes) + length);
        releaseText(bytes);
        return Value(std::move(out));
    }
    default:
        // Dates and UIDs, for instance, have no alternative in Value, so one anywhere in the tree
        // fails the whole conversion instead of being left out.
        fail("unsupported plist node type " + std::to_string(int(type)));
    }
}

template <typename T>
std::optional<T> getAs(const Dict &dict, const std::string &key)
{
    const auto it = dict.find(key);
    if (it == dict.end())
        return std::nullopt;
    if (const T *v = std::get_if<T>(&it->second))
        return *v;
    return std::nullopt;
}

} // namespace

Dict parse(const uint8_t *data, size_t size)
{
    if (!data || size == 0)
        fail("empty input");
    if (size > std::numeric_limits<uint32_t>::max())
        fail("input too large");
    // plist_from_memory detects the format by itself and would take XML as well, while
    // checkBinaryStructure understands only this layout.
    if (size < 8 || std::memcmp(data, "bplist00", 8) != 0)
        fail("not a binary property list");
    checkBinaryStructure(data, size);

    NodeOwner root;
#ifdef VELMARINTH_LIBPLIST_2_3
    plist_from_memory(reinterpret_cast<const char *>(data), uint32_t(size), &root.node, nullptr);
#else
    plist_from_memory(reinterpret_cast<const char *>(data), uint32_t(size), &root.node);
#endif
    if (!root.node)
        fail("libplist failed to parse buffer");
    // Without this test std::get below would throw std::bad_variant_access, which lacks the bplist
    // prefix callers are promised.
    if (plist_get_node_type(root.node) != PLIST_DICT)
        fail("root is not a dictionary");
    Value value = fromNodeAt(root.node, 1);
    return std::get<Dict>(std::move(value));
}

Dict parse(const std::vector<uint8_t> &bytes) { return parse(bytes.data(), bytes.size()); }

Value fromNode(plist_t node) { return fromNodeAt(node, 1); }

// The case numbers follow the order of alternatives in ValueVariant, so a change there must be
// repeated here. A container takes over each child node added to it, so freeing the returned node
// frees the whole tree.
plist_t toNode(const Value &value)
{
    switch (value.index()) {
    case 0: {
        plist_t node = plist_new_dict();
        for (const auto &[key, item] : std::get<Dict>(value))
            plist_dict_set_item(node, key.c_str(), toNode(item));
        return node;
    }
    case 1: {
        plist_t node = plist_new_array();
        for (const Value &item : std::get<Array>(value))
            plist_array_append_item(node, toNode(item));
        return node;
    }
    case 2: {
        const Data &d = std::get<Data>(value);
        return plist_new_data(reinterpret_cast<const char *>(d.data()), d.size());
    }
    case 3:
        return plist_new_string(std::get<String>(value).c_str());
    case 4:
        return plist_new_uint(std::get<UInt>(value));
    case 5:
        return plist_new_real(std::get<Real>(value));
    default:
        return plist_new_bool(std::get<Bool>(value) ? 1 : 0);
    }
}

std::vector<uint8_t> serialize(const Dict &dict)
{
    NodeOwner root {toNode(Value(dict))};
    char *bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.node, &bytes, &length);
    if (!bytes || length == 0) {
        if (bytes)
            releaseBinary(bytes);
        fail("serialisation failed");
    }
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t *>(bytes), reinterpret_cast<const uint8_t *>(bytes) + length);
    releaseBinary(bytes);
    return out;
}

std::optional<String> getString(const Dict &dict, const std::string &key) { return getAs<String>(dict, key); }
std::optional<Bool> getBool(const Dict &dict, const std::string &key) { return getAs<Bool>(dict, key); }
std::optional<Data> getData(const Dict &dict, const std::string &key) { return getAs<Data>(dict, key); }
std::optional<Real> getReal(const Dict &dict, const std::string &key) { return getAs<Real>(dict, key); }
std::optional<Array> getArray(const Dict &dict, const std::string &key) { return getAs<Array>(dict, key); }
std::optional<Dict> getDict(const Dict &dict, const std::string &key) { return getAs<Dict>(dict, key); }

std::optional<UInt> getUInt(const Dict &dict, const std::string &key)
{
    const auto it = dict.find(key);
    if (it == dict.end())
        return std::nullopt;
    if (const UInt *v = std::get_if<UInt>(&it->second))
        return *v;
    if (const Real *r = std::get_if<Real>(&it->second)) {
        // Truncate toward zero as a signed 64-bit number; outside that range
        // (or NaN) the conversion would be undefined, so there is no value.
        const double t = std::trunc(*r);
        // Both bounds are exact doubles. -2^63 is allowed and 2^63 is not, as the largest int64_t
        // is 2^63 - 1. NaN fails both comparisons, which is why the test is a negated range.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
            return std::nullopt;
        // Going through int64_t gives negative numbers a defined result: -1.5 truncates to -1 and
        // becomes 2^64 - 1, the same form a negative integer has in UInt.
        return static_cast<UInt>(static_cast<int64_t>(t));
    }
    return std::nullopt;
}

bool has(const Dict &dict, const std::string &key) { return dict.find(key) != dict.end(); }

} // namespace velmarinth::bplist
