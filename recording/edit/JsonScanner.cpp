#include "recording/edit/JsonScanner.h"

#include <QByteArray>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

namespace velmarinth::recording {
namespace {

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

inline bool isContinuation(uchar b)
{
    return (b & 0xC0) == 0x80;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One UTF-8 sequence starting at p (a byte of 0x80 or more): strict, as
// QJsonDocument reads strings (no overlong forms, no surrogates, nothing
// above U+10FFFF, no cut-off sequence). Returns its length, 0 when invalid.
int utf8SequenceLength(const uchar *p, const uchar *end, char32_t &cp)
{
    const uchar b = *p;
    int need;
    char32_t min;
    if (b <= 0xC1) {
        return 0;
    } else if (b < 0xE0) {
        need = 2;
        min = 0x80;
        cp = b & 0x1F;
    } else if (b < 0xF0) {
        need = 3;
        min = 0x800;
        cp = b & 0x0F;
    } else if (b < 0xF5) {
        need = 4;
        min = 0x10000;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (end - p < need)
        return 0;
    for (int i = 1; i < need; ++i) {
        if (!isContinuation(p[i]))
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    return need;
}

} // namespace

bool JsonScanner::eatSpace()
{
    const char *p = pos_;
    const char *const end = end_;
    for (;;) {
        // Indented files are mostly runs of spaces: eight at a time.
        while (end - p >= 8) {
            quint64 word;
            std::memcpy(&word, p, 8);
            if (word != 0x2020202020202020ull)
                break;
            p += 8;
        }
        if (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
            ++p;
            continue;
        }
        break;
    }
    pos_ = p;
    return p < end;
}

char JsonScanner::nextToken()
{
    if (!eatSpace())
        return 0;
    const char token = *pos_++;
    switch (token) {
    case '[':
    case '{':
    case ':':
    case ',':
    case ']':
    case '}':
    case '"':
        return token;
    default:
        return 0;
    }
}

bool JsonScanner::beginDocumentObject()
{
    if (end_ - pos_ > 3 && uchar(pos_[0]) == 0xEF && uchar(pos_[1]) == 0xBB && uchar(pos_[2]) == 0xBF)
        pos_ += 3;
    if (nextToken() != '{')
        return false;
    depth_ = 1;
    return true;
}

bool JsonScanner::finishDocument()
{
    eatSpace();
    return pos_ >= end_;
}

bool JsonScanner::enterObject()
{
    if (pos_ >= end_ || *pos_ != '{')
        return false;
    ++pos_;
    return ++depth_ <= kNestingLimit;
}

bool JsonScanner::enterArray()
{
    if (pos_ >= end_ || *pos_ != '[')
        return false;
    ++pos_;
    return ++depth_ <= kNestingLimit;
}

JsonScanner::Step JsonScanner::objectFirst()
{
    const char token = nextToken();
    if (token == '}') {
        --depth_;
        return Step::End;
    }
    if (token != '"' || !scanString(true) || nextToken() != ':' || !eatSpace())
        return Step::Error;
    return Step::Item;
}

JsonScanner::Step JsonScanner::objectNext()
{
    const char token = nextToken();
    if (token == '}') {
        --depth_;
        return Step::End;
    }
    if (token != ',' || nextToken() != '"' || !scanString(true) || nextToken() != ':' || !eatSpace())
        return Step::Error;
    return Step::Item;
}

JsonScanner::Step JsonScanner::arrayFirst()
{
    if (!eatSpace())
        return Step::Error;
    if (*pos_ == ']') {
        ++pos_;
        --depth_;
        return Step::End;
    }
    return Step::Item;
}

JsonScanner::Step JsonScanner::arrayNext()
{
    const char token = nextToken();
    if (token == ']') {
        --depth_;
        return Step::End;
    }
    if (token != ',' || !eatSpace())
        return Step::Error;
    return Step::Item;
}

bool JsonScanner::keyIs(std::string_view ascii) const
{
    if (!keyEscaped_)
        return keyRawSize_ == qsizetype(ascii.size()) && std::string_view(keyRaw_, keyRawSize_) == ascii;
    if (keyTooLong_ || keyUnitCount_ != int(ascii.size()))
        return false;
    for (int i = 0; i < keyUnitCount_; ++i) {
        if (keyUnits_[i] != char16_t(uchar(ascii[i])))
            return false;
    }
    return true;
}

JsonScanner::Kind JsonScanner::peek() const
{
    if (pos_ >= end_)
        return Kind::Invalid;
    switch (*pos_) {
    case '{':
        return Kind::Object;
    case '[':
        return Kind::Array;
    case '"':
        return Kind::String;
    case 'n':
    case 't':
    case 'f':
        return Kind::Literal;
    case ',':
    case ']':
    case '}':
        return Kind::Invalid;
    default:
        return Kind::Number; // whatever else QJsonDocument hands to its number reader
    }
}

// The opening quote has been consumed. Any escaped character is taken as it
// stands (QJsonDocument does so), \u needs four hexadecimal digits, other
// bytes must form valid UTF-8; control characters pass.
bool JsonScanner::scanString(bool isKey)
{
    const char *start = pos_;
    bool escaped = false;
    int units = 0;
    bool tooLong = false;
    auto addUnit = [&](char16_t u) {
        if (units < int(std::size(keyUnits_)))
            keyUnits_[units++] = u;
        else
            tooLong = true;
    };

    while (pos_ < end_) {
        const uchar c = uchar(*pos_);
        if (c == '"')
            break;
        if (c == '\\') {
            if (!escaped && isKey) {
                // Decode what came before the first escape.
                for (const char *p = start; p < pos_;) {
                    const uchar b = uchar(*p);
                    if (b < 0x80) {
                        addUnit(b);
                        ++p;
                        continue;
                    }
                    char32_t cp = 0;
                    const int n = utf8SequenceLength(reinterpret_cast<const uchar *>(p),
                                                     reinterpret_cast<const uchar *>(end_), cp);
                    if (cp > 0xFFFF) {
                        addUnit(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
                        addUnit(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
                    } else {
                        addUnit(char16_t(cp));
                    }
                    p += n;
                }
            }
            escaped = true;
            ++pos_;
            if (pos_ >= end_)
                return false;
            const char e = *pos_++;
            char16_t unit;
            if (e == 'u') {
                if (pos_ > end_ - 4)
                    return false;
                unsigned v = 0;
                for (int i = 0; i < 4; ++i) {
                    const int h = hexValue(pos_[i]);
                    if (h < 0)
                        return false;
                    v = (v << 4) | unsigned(h);
                }
                pos_ += 4;
                unit = char16_t(v);
            } else {
                switch (e) {
                case 'b': unit = 0x8; break;
                case 'f': unit = 0xC; break;
                case 'n': unit = 0xA; break;
                case 'r': unit = 0xD; break;
                case 't': unit = 0x9; break;
                default: unit = char16_t(uchar(e)); break;
                }
            }
            if (isKey)
                addUnit(unit);
            continue;
        }
        if (c < 0x80) {
            if (escaped && isKey)
                addUnit(c);
            ++pos_;
            continue;
        }
        char32_t cp = 0;
        const int n = utf8SequenceLength(reinterpret_cast<const uchar *>(pos_), reinterpret_cast<const uchar *>(end_), cp);
        if (n == 0)
            return false;
        if (escaped && isKey) {
            if (cp > 0xFFFF) {
                addUnit(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
                addUnit(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            } else {
                addUnit(char16_t(cp));
            }
        }
        pos_ += n;
    }
    if (pos_ >= end_)
        return false;
    const char *stop = pos_;
    ++pos_;
    if (pos_ >= end_)
        return false;
    if (isKey) {
        keyEscaped_ = escaped;
        keyRaw_ = start;
        keyRawSize_ = stop - start;
        keyUnitCount_ = units;
        keyTooLong_ = tooLong;
    }
    return true;
}

bool JsonScanner::skipLiteral()
{
    const char c = *pos_++;
    const qsizetype left = end_ - pos_;
    switch (c) {
    case 'n':
        if (left < 4 || pos_[0] != 'u' || pos_[1] != 'l' || pos_[2] != 'l')
            return false;
        pos_ += 3;
        return true;
    case 't':
        if (left < 4 || pos_[0] != 'r' || pos_[1] != 'u' || pos_[2] != 'e')
            return false;
        pos_ += 3;
        return true;
    case 'f':
        if (left < 5 || pos_[0] != 'a' || pos_[1] != 'l' || pos_[2] != 's' || pos_[3] != 'e')
            return false;
        pos_ += 4;
        return true;
    default:
        return false;
    }
}

bool JsonScanner::readNumber(double &value)
{
    const char *start = pos_;
    bool isInt = true;
    bool negative = false;
    int intDigits = 0;
    int fracDigits = 0;
    int expDigits = 0;
    bool hasFrac = false;
    bool hasExp = false;

    if (pos_ < end_ && *pos_ == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ < end_ && *pos_ == '0') {
        ++pos_;
        intDigits = 1;
    } else {
        while (pos_ < end_ && isDigit(*pos_)) {
            ++pos_;
            ++intDigits;
        }
    }
    const char *intEnd = pos_;
    if (pos_ < end_ && *pos_ == '.') {
        hasFrac = true;
        ++pos_;
        while (pos_ < end_ && isDigit(*pos_)) {
            isInt = isInt && *pos_ == '0';
            ++pos_;
            ++fracDigits;
        }
    }
    if (pos_ < end_ && (*pos_ == 'e' || *pos_ == 'E')) {
        hasExp = true;
        isInt = false;
        ++pos_;
        if (pos_ < end_ && (*pos_ == '-' || *pos_ == '+'))
            ++pos_;
        while (pos_ < end_ && isDigit(*pos_)) {
            ++pos_;
            ++expDigits;
        }
    }
    if (pos_ >= end_)
        return false;
    if (lexicalNumbers_)
        return true;

    // Plain integers that fit 64 bits are exact.
    if (isInt && !hasFrac && intDigits > 0 && intDigits <= 18) {
        qint64 n = 0;
        for (const char *p = negative ? start + 1 : start; p < intEnd; ++p)
            n = n * 10 + (*p - '0');
        value = double(negative ? -n : n);
        if (value == 0.0)
            value = 0.0;
        return true;
    }

    const bool strict = intDigits > 0 && (!hasFrac || fracDigits > 0) && (!hasExp || expDigits > 0);
    if (strict) {
        double d = 0.0;
        const auto [end, ec] = std::from_chars(start, pos_, d);
        if (ec == std::errc() && end == pos_ && std::isfinite(d) && std::fpclassify(d) != FP_SUBNORMAL) {
            if (d != 0.0) {
                value = d;
                return true;
            }
            // A zero is exact only when every digit of the mantissa is 0
            // (otherwise it underflowed, which the document parser refuses).
            bool allZero = true;
            for (const char *p = start; p < pos_ && *p != 'e' && *p != 'E'; ++p)
                allZero = allZero && (*p < '1' || *p > '9');
            if (allZero) {
                value = 0.0;
                return true;
            }
        }
    }
    // Everything unusual (zero, limits, "1." or ".5") is decided the way the
    // document parser decides it.
    bool ok = false;
    const double d = QByteArray::fromRawData(start, pos_ - start).toDouble(&ok);
    if (!ok)
        return false;
    value = d == 0.0 ? 0.0 : d;
    return true;
}

bool JsonScanner::skipContainer(bool isObject)
{
    if (isObject ? !enterObject() : !enterArray())
        return false;
    Step step = isObject ? objectFirst() : arrayFirst();
    while (step == Step::Item) {
        if (!skipValue())
            return false;
        step = isObject ? objectNext() : arrayNext();
    }
    return step == Step::End;
}

bool JsonScanner::skipValue()
{
    switch (peek()) {
    case Kind::Object:
        return skipContainer(true);
    case Kind::Array:
        return skipContainer(false);
    case Kind::String:
        ++pos_;
        return scanString(false);
    case Kind::Number: {
        double ignored;
        return readNumber(ignored);
    }
    case Kind::Literal:
        return skipLiteral();
    case Kind::Invalid:
        break;
    }
    return false;
}

qint64 JsonScanner::countArrayElements() const
{
    JsonScanner s = *this;
    s.lexicalNumbers_ = true;
    if (!s.enterArray())
        return -1;
    qint64 count = 0;
    Step step = s.arrayFirst();
    while (step == Step::Item) {
        if (!s.skipValue())
            return -1;
        ++count;
        step = s.arrayNext();
    }
    return step == Step::End ? count : -1;
}

bool jsonTextIsObject(const char *data, qsizetype size)
{
    JsonScanner s(data, data + size);
    if (!s.beginDocumentObject())
        return false;
    return s.readMembers([&] { return s.skipValue(); }) && s.finishDocument();
}

bool jsonNumberToInt(double value, int &out)
{
    if (!(value >= double(INT_MIN) && value <= double(INT_MAX)) || std::trunc(value) != value)
        return false;
    out = int(value);
    return true;
}

} // namespace velmarinth::recording
