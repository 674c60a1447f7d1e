/*
 * Walks JSON text with one forward position and checks the grammar as it goes. A caller enters a
 * container, and each Item step leaves the position on the first byte of a value, which must be
 * consumed by entering it, readNumber or skipValue before the next step is asked for. The steps
 * share the position, the nesting depth and the last key read. A failure does not rewind the
 * position, so the text has to be given up at that point.
 */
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
    // 0x80 to 0xBF are continuation bytes and cannot start a sequence; 0xC0 and 0xC1 could only
    // start overlong forms of ASCII.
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
    // Checked before the loop, which would otherwise read past the end of the text on a cut-off
    // sequence.
    if (end - p < need)
        return 0;
    for (int i = 1; i < need; ++i) {
        if (!isContinuation(p[i]))
            return 0;
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x02 to 0x82 to 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The lead byte alone does not rule out a bad code point: E0 80 80 decodes to 0, below the
    // 0x800 that three bytes need, and ED A0 80 decodes to the surrogate 0xD800.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    return need;
}

} // namespace

// Returns whether a byte is left after the white space; callers rely on that before they read
// *m_pos.
bool JsonScanner::eatSpace()
{
    const char *p = m_pos;
    const char *const end = m_end;
    for (;;) {
        // Indented files are mostly runs of spaces: eight at a time.
        while (end - p >= 8) {
            quint64 word;
            // memcpy because the position may be unaligned for a 64-bit read. The eight bytes
            // compared are equal, so byte order does not matter.
            std::memcpy(&word, p, 8);
            if (word != 0x2020202020202020ull)
                break;
            p += 8;
        }
        if (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
            ++p;
            // Starts over with the eight-byte step, since a line break is usually followed by
            // indentation.
            continue;
        }
        break;
    }
    m_pos = p;
    return p < end;
}

// Consumes one structural character. Returns 0 both at the end of the text and for another
// character, which is consumed as well, so a 0 has to be treated as an error.
char JsonScanner::nextToken()
{
    if (!eatSpace())
        return 0;
    const char token = *m_pos++;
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
    if (m_end - m_pos > 3 && uchar(m_pos[0]) == 0xEF && uchar(m_pos[1]) == 0xBB && uchar(m_pos[2]) == 0xBF)
        m_pos += 3;
    if (nextToken() != '{')
        return false;
    m_depth = 1;
    return true;
}

bool JsonScanner::finishDocument()
{
    eatSpace();
    return m_pos >= m_end;
}

bool JsonScanner::enterObject()
{
    if (m_pos >= m_end || *m_pos != '{')
        return false;
    ++m_pos;
    // Counts first and compares after, so the container at depth 1024 is accepted and the next one
    // fails. The matching step that returns End lowers the depth again.
    return ++m_depth <= kNestingLimit;
}

bool JsonScanner::enterArray()
{
    if (m_pos >= m_end || *m_pos != '[')
        return false;
    ++m_pos;
    return ++m_depth <= kNestingLimit;
}

// An immediate '}' is accepted here as an empty object. After a comma, objectNext insists on a
// quote, so {"a":1,} is an error.
JsonScanner::Step JsonScanner::objectFirst()
{
    const char token = nextToken();
    if (token == '}') {
        --m_depth;
        return Step::End;
    }
    // The order is the grammar: quote, key, colon, then white space up to the value. The last
    // eatSpace also guarantees that a byte is there for peek.
    if (token != '"' || !scanString(true) || nextToken() != ':' || !eatSpace())
        return Step::Error;
    return Step::Item;
}

JsonScanner::Step JsonScanner::objectNext()
{
    const char token = nextToken();
    if (token == '}') {
        --m_depth;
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
    // Looked at without consuming it, because another character is the first byte of an element
    // and belongs to whoever reads that element.
    if (*m_pos == ']') {
        ++m_pos;
        --m_depth;
        return Step::End;
    }
    return Step::Item;
}

JsonScanner::Step JsonScanner::arrayNext()
{
    const char token = nextToken();
    if (token == ']') {
        --m_depth;
        return Step::End;
    }
    // Only some byte must follow the comma. In [1,] this gives Item at ']', which peek reports as
    // Invalid, so skipValue fails there.
    if (token != ',' || !eatSpace())
        return Step::Error;
    return Step::Item;
}

// A key without escapes is compared as bytes in the source text, which must therefore still exist.
// Ask before the value is consumed: skipping or reading a nested object replaces the last key.
bool JsonScanner::keyIs(std::string_view ascii) const
{
    if (!m_keyEscaped)
        return m_keyRawSize == qsizetype(ascii.size()) && std::string_view(m_keyRaw, m_keyRawSize) == ascii;
    // Decoded keys are stored up to 32 units. A longer one was cut, so it must not match on its
    // beginning.
    if (m_keyTooLong || m_keyUnitCount != int(ascii.size()))
        return false;
    for (int i = 0; i < m_keyUnitCount; ++i) {
        if (m_keyUnits[i] != char16_t(uchar(ascii[i])))
            return false;
    }
    return true;
}

// Judges by the first byte alone and does not skip white space, which the Item steps have already
// done. Separators and closing brackets are Invalid because no value can start with them.
JsonScanner::Kind JsonScanner::peek() const
{
    if (m_pos >= m_end)
        return Kind::Invalid;
    switch (*m_pos) {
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
    const char *start = m_pos;
    bool escaped = false;
    int units = 0;
    bool tooLong = false;
    // Appends to the decoded key, or marks it as too long once the buffer is full. Scanning
    // continues either way, since the rest of the string still has to be validated.
    auto addUnit = [&](char16_t u) {
        if (units < int(std::size(m_keyUnits)))
            m_keyUnits[units++] = u;
        else
            tooLong = true;
    };

    while (m_pos < m_end) {
        const uchar c = uchar(*m_pos);
        if (c == '"')
            break;
        if (c == '\\') {
            // Keys are decoded only from their first escape on; until then the raw bytes are
            // enough. At that point the part already passed is decoded once, to bring the buffer
            // up to date.
            if (!escaped && isKey) {
                // Decode what came before the first escape.
                for (const char *p = start; p < m_pos;) {
                    const uchar b = uchar(*p);
                    if (b < 0x80) {
                        addUnit(b);
                        ++p;
                        continue;
                    }
                    char32_t cp = 0;
                    // These bytes already passed the main loop, so the length is not 0 and p moves
                    // forward.
                    const int n = utf8SequenceLength(reinterpret_cast<const uchar *>(p),
                                                     reinterpret_cast<const uchar *>(m_end), cp);
                    if (cp > 0xFFFF) {
                        // Splits a code point above U+FFFF into a surrogate pair. U+1F600 leaves
                        // 0xF600, which gives 0xD83D and 0xDE00.
                        addUnit(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
                        addUnit(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
                    } else {
                        addUnit(char16_t(cp));
                    }
                    p += n;
                }
            }
            escaped = true;
            ++m_pos;
            if (m_pos >= m_end)
                return false;
            const char e = *m_pos++;
            char16_t unit;
            if (e == 'u') {
                if (m_pos > m_end - 4)
                    return false;
                unsigned v = 0;
                for (int i = 0; i < 4; ++i) {
                    const int h = hexValue(m_pos[i]);
                    if (h < 0)
                        return false;
                    v = (v << 4) | unsigned(h);
                }
                m_pos += 4;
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
            ++m_pos;
            continue;
        }
        char32_t cp = 0;
        const int n = utf8SequenceLength(reinterpret_cast<const uchar *>(m_pos), reinterpret_cast<const uchar *>(m_end), cp);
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
        m_pos += n;
    }
    if (m_pos >= m_end)
        return false;
    const char *stop = m_pos;
    ++m_pos;
    // A closing quote as the very last byte is refused: the string sits inside an object or array
    // whose closing bracket must still follow.
    if (m_pos >= m_end)
        return false;
    // The last key is replaced only after the whole string proved valid, and string values leave
    // it alone.
    if (isKey) {
        m_keyEscaped = escaped;
        m_keyRaw = start;
        m_keyRawSize = stop - start;
        m_keyUnitCount = units;
        m_keyTooLong = tooLong;
    }
    return true;
}

// The byte counts include one byte beyond the word, four after the 'n' of null, because a literal
// inside a container cannot end the text.
bool JsonScanner::skipLiteral()
{
    const char c = *m_pos++;
    const qsizetype left = m_end - m_pos;
    switch (c) {
    case 'n':
        if (left < 4 || m_pos[0] != 'u' || m_pos[1] != 'l' || m_pos[2] != 'l')
            return false;
        m_pos += 3;
        return true;
    case 't':
        if (left < 4 || m_pos[0] != 'r' || m_pos[1] != 'u' || m_pos[2] != 'e')
            return false;
        m_pos += 3;
        return true;
    case 'f':
        if (left < 5 || m_pos[0] != 'a' || m_pos[1] != 'l' || m_pos[2] != 's' || m_pos[3] != 'e')
            return false;
        m_pos += 4;
        return true;
    default:
        return false;
    }
}

bool JsonScanner::readNumber(double &value)
{
    const char *start = m_pos;
    bool isInt = true;
    bool negative = false;
    int intDigits = 0;
    int fracDigits = 0;
    int expDigits = 0;
    bool hasFrac = false;
    bool hasExp = false;

    if (m_pos < m_end && *m_pos == '-') {
        negative = true;
        ++m_pos;
    }
    // A leading zero ends the integer part. In 012 the number read is 0, and the following step
    // then fails on the 1.
    if (m_pos < m_end && *m_pos == '0') {
        ++m_pos;
        intDigits = 1;
    } else {
        while (m_pos < m_end && isDigit(*m_pos)) {
            ++m_pos;
            ++intDigits;
        }
    }
    const char *intEnd = m_pos;
    if (m_pos < m_end && *m_pos == '.') {
        hasFrac = true;
        ++m_pos;
        while (m_pos < m_end && isDigit(*m_pos)) {
            isInt = isInt && *m_pos == '0';
            ++m_pos;
            ++fracDigits;
        }
    }
    if (m_pos < m_end && (*m_pos == 'e' || *m_pos == 'E')) {
        hasExp = true;
        isInt = false;
        ++m_pos;
        if (m_pos < m_end && (*m_pos == '-' || *m_pos == '+'))
            ++m_pos;
        while (m_pos < m_end && isDigit(*m_pos)) {
            ++m_pos;
            ++expDigits;
        }
    }
    // As with strings, a number must be followed by something, at least the closing bracket.
    if (m_pos >= m_end)
        return false;
    // Used by countArrayElements: the extent of the number is known, and value stays unset.
    if (m_lexicalNumbers)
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
        const auto [end, ec] = std::from_chars(start, m_pos, d);
        // Overflow, subnormal results and partial matches are left to the slower conversion below,
        // so that it decides the borderline cases.
        if (ec == std::errc() && end == m_pos && std::isfinite(d) && std::fpclassify(d) != FP_SUBNORMAL) {
            if (d != 0.0) {
                value = d;
                return true;
            }
            // A zero is exact only when every digit of the mantissa is 0
            // (otherwise it underflowed, which the document parser refuses).
            bool allZero = true;
            for (const char *p = start; p < m_pos && *p != 'e' && *p != 'E'; ++p)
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
    // Wraps the bytes without copying them. A value that starts with an unknown character gives an
    // empty range here, and the failed conversion reports it as an error.
    const double d = QByteArray::fromRawData(start, m_pos - start).toDouble(&ok);
    if (!ok)
        return false;
    value = d == 0.0 ? 0.0 : d;
    return true;
}

// Recurses through skipValue for nested values; the depth check in the enter methods bounds the
// recursion.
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
        ++m_pos;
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
    // Works on a copy, so position and last key of this scanner stay put. The copy starts with the
    // current depth, so the nesting limit still counts the outer containers.
    JsonScanner s = *this;
    s.m_lexicalNumbers = true;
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
    // Written as a negated range test so that NaN fails too. The range is checked before the cast,
    // which would be undefined for a value such as 2147483648.
    if (!(value >= double(INT_MIN) && value <= double(INT_MAX)) || std::trunc(value) != value)
        return false;
    out = int(value);
    return true;
}

} // namespace velmarinth::recording
