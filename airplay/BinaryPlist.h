#pragma once
// Binary property lists ("application/x-apple-binary-plist"): one value tree
// for every property-list request and reply, and the codec between that tree
// and bytes. libplist does the byte format; the handlers never see its nodes.
//
// Every failure throws std::runtime_error with a text beginning "bplist: ".
// The codec keeps no state: any thread may use it on its own values.
//
// Bytes from the network are checked before libplist sees them: only binary
// property lists are accepted, and the object graph may neither nest deeper
// than kMaxDepth nor expand to more than kMaxObjects values (a binary plist
// can reference one object many times, so a few hundred bytes could
// otherwise unfold into billions of nodes), and no UTF-16 string may hold
// U+0000 (libplist 2.2 aborts the process on such a key or value).

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace velmarinth::bplist {

struct Value;
// Keys in ascending byte order; the writer lists them in that order.
using Dict = std::map<std::string, Value>;
using Array = std::vector<Value>;
using Data = std::vector<uint8_t>;
using String = std::string; // UTF-8 as libplist gives it
using UInt = uint64_t;      // a negative integer arrives as its two's complement;
                            // libplist writes values above 2^63 - 1 in 8 bytes,
                            // which other readers take as negative
using Real = double;
using Bool = bool;

// The alternatives in this index order: 0 Dict, 1 Array, 2 Data, 3 String,
// 4 UInt, 5 Real, 6 Bool. Use std::get_if / std::holds_alternative on it.
using ValueVariant = std::variant<Dict, Array, Data, String, UInt, Real, Bool>;

struct Value : ValueVariant {
    Value() : ValueVariant(Dict {}) {}
    Value(Dict v) : ValueVariant(std::move(v)) {}
    Value(Array v) : ValueVariant(std::move(v)) {}
    Value(Data v) : ValueVariant(std::move(v)) {}
    Value(String v) : ValueVariant(std::move(v)) {}
    Value(const char *v) : ValueVariant(String(v)) {}
    Value(std::string_view v) : ValueVariant(String(v)) {}
    Value(bool v) : ValueVariant(std::in_place_type<Bool>, v) {}
    Value(double v) : ValueVariant(std::in_place_type<Real>, v) {}
    // Every integer type is a UInt (so Value(2) is the integer 2, never a bool).
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>
                                               && !std::is_same_v<T, char>, int> = 0>
    Value(T v) : ValueVariant(std::in_place_type<UInt>, static_cast<UInt>(v))
    {
    }
};

inline constexpr int kMaxDepth = 64;
inline constexpr size_t kMaxObjects = 100000;

// Parses a whole buffer whose root must be a dictionary.
Dict parse(const uint8_t *data, size_t size);
Dict parse(const std::vector<uint8_t> &bytes);
// The binary property list of the dictionary.
std::vector<uint8_t> serialize(const Dict &dict);

// Conversions between libplist nodes and values; the caller owns the node
// toNode returns (plist_free).
Value fromNode(plist_t node);
plist_t toNode(const Value &value);

// Typed getters: empty when the key is missing or holds another kind.
std::optional<String> getString(const Dict &dict, const std::string &key);
std::optional<Bool> getBool(const Dict &dict, const std::string &key);
std::optional<Data> getData(const Dict &dict, const std::string &key);
// A Real is accepted and truncated toward zero; a Real that does not fit a
// signed 64-bit integer (or NaN) gives nothing.
std::optional<UInt> getUInt(const Dict &dict, const std::string &key);
std::optional<Real> getReal(const Dict &dict, const std::string &key);
std::optional<Array> getArray(const Dict &dict, const std::string &key);
std::optional<Dict> getDict(const Dict &dict, const std::string &key);
// Whether the key is present, whatever its kind.
bool has(const Dict &dict, const std::string &key);

} // namespace velmarinth::bplist
