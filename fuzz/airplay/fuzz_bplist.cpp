// The binary property-list codec on any bytes: the structural check, then
// libplist, then the value tree and its typed getters. libplist is not
// instrumented, so the input is handed over in a buffer that ends at an
// unreadable page: a read past the input crashes at once.
//
// Checked: a failure is a "bplist: " error and nothing else; every getter
// agrees with the value's kind; a Real read as an integer is truncated and
// in range; and what was parsed serializes, and parses back to the same
// tree when its text is ASCII (see below for the libplist quirks).

#include "fuzz/support/FuzzSupport.h"

#include "airplay/BinaryPlist.h"

#include <QString>

#include <cmath>
#include <stdexcept>
#include <string>

using namespace velmarinth;
using namespace velmarinth::fuzz;
using namespace velmarinth::bplist;

namespace {

bool sameValue(const Value &a, const Value &b);

bool sameDict(const Dict &a, const Dict &b)
{
    if (a.size() != b.size())
        return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x->first != y->first || !sameValue(x->second, y->second))
            return false;
    }
    return true;
}

// Equality with NaN equal to itself.
bool sameValue(const Value &a, const Value &b)
{
    if (a.index() != b.index())
        return false;
    if (const Dict *d = std::get_if<Dict>(&a))
        return sameDict(*d, std::get<Dict>(b));
    if (const Array *x = std::get_if<Array>(&a)) {
        const Array &y = std::get<Array>(b);
        if (x->size() != y.size())
            return false;
        for (size_t i = 0; i < x->size(); ++i) {
            if (!sameValue((*x)[i], y[i]))
                return false;
        }
        return true;
    }
    if (const Real *r = std::get_if<Real>(&a)) {
        const Real s = std::get<Real>(b);
        return (std::isnan(*r) && std::isnan(s)) || std::memcmp(r, &s, sizeof s) == 0;
    }
    return static_cast<const ValueVariant &>(a) == static_cast<const ValueVariant &>(b);
}

// Whether every key and string passes the test.
template <typename Test>
bool allText(const Value &value, Test test)
{
    if (const String *s = std::get_if<String>(&value))
        return test(*s);
    if (const Dict *d = std::get_if<Dict>(&value)) {
        for (const auto &[key, item] : *d) {
            if (!test(key) || !allText(item, test))
                return false;
        }
    }
    if (const Array *a = std::get_if<Array>(&value)) {
        for (const Value &item : *a) {
            if (!allText(item, test))
                return false;
        }
    }
    return true;
}

bool validUtf8(const std::string &s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size())).toUtf8() == QByteArray::fromStdString(s);
}

bool ascii(const std::string &s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return uint8_t(c) < 0x80; });
}

void checkGetters(const Dict &dict, int depth)
{
    FUZZ_CHECK(depth <= kMaxDepth);
    for (const auto &[key, value] : dict) {
        FUZZ_CHECK(has(dict, key));
        FUZZ_CHECK(getString(dict, key).has_value() == std::holds_alternative<String>(value));
        FUZZ_CHECK(getBool(dict, key).has_value() == std::holds_alternative<Bool>(value));
        FUZZ_CHECK(getData(dict, key).has_value() == std::holds_alternative<Data>(value));
        FUZZ_CHECK(getReal(dict, key).has_value() == std::holds_alternative<Real>(value));
        FUZZ_CHECK(getArray(dict, key).has_value() == std::holds_alternative<Array>(value));
        FUZZ_CHECK(getDict(dict, key).has_value() == std::holds_alternative<Dict>(value));
        const std::optional<UInt> u = getUInt(dict, key);
        if (const UInt *n = std::get_if<UInt>(&value)) {
            FUZZ_CHECK(u && *u == *n);
        } else if (const Real *r = std::get_if<Real>(&value)) {
            const double t = std::trunc(*r);
            const bool fits = t >= -9223372036854775808.0 && t < 9223372036854775808.0;
            FUZZ_CHECK(u.has_value() == fits);
            if (u)
                FUZZ_CHECK(int64_t(*u) == int64_t(t));
        } else {
            FUZZ_CHECK(!u);
        }
        if (const Dict *inner = std::get_if<Dict>(&value))
            checkGetters(*inner, depth + 1);
        if (const Array *items = std::get_if<Array>(&value)) {
            for (const Value &item : *items) {
                if (const Dict *inner = std::get_if<Dict>(&item))
                    checkGetters(*inner, depth + 2);
            }
        }
    }
    const std::string absent("\xff not a key");
    FUZZ_CHECK(has(dict, absent) == (dict.count(absent) == 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const GuardedBytes input(data, size);
    Dict dict;
    try {
        dict = parse(input.data(), input.size());
    } catch (const std::runtime_error &e) {
        FUZZ_CHECK(std::string(e.what()).rfind("bplist: ", 0) == 0);
        return 0;
    }
    checkGetters(dict, 1);

    // What the receiver read, it can write, and reading that gives it back.
    // libplist's writer mangles bytes that are not UTF-8 (an "ASCII" string
    // of the input may hold any byte), and its reader refuses some of its
    // own UTF-16 output; with ASCII text both directions must hold.
    const std::vector<uint8_t> written = serialize(dict);
    const GuardedBytes again(written.data(), written.size());
    Dict reread;
    try {
        reread = parse(again.data(), again.size());
    } catch (const std::runtime_error &e) {
        FUZZ_CHECK(std::string(e.what()).rfind("bplist: ", 0) == 0);
        FUZZ_CHECK(!allText(Value(dict), ascii));
        return 0;
    }
    if (allText(Value(dict), validUtf8))
        FUZZ_CHECK(sameDict(dict, reread));
    return 0;
}
