#pragma once
// A forward reader over JSON text that accepts exactly the documents that
// QJsonDocument::fromJson accepts (its lenient number forms such as "1." and
// ".5", any escaped character, strict UTF-8, a leading byte order mark, at
// most 1024 nested containers) and reads the same values, without building a
// document. Large session files (the pointer log of an hour-long take) are
// read through it in one pass at a fraction of a document's time and memory,
// and a file about to be replaced is checked with it.
//
// Values are read in file order; where a key repeats, the caller lets the
// later value win, as QJsonObject does. Integral numbers come out as +0.0 for
// zero (QJsonDocument keeps no negative zero).
//
// Reads a byte range it does not own. Not shared between threads.

#include <QtGlobal>

#include <string_view>

namespace velmarinth::recording {

class JsonScanner {
public:
    enum class Step { Item, End, Error };
    enum class Kind { Object, Array, String, Number, Literal, Invalid };

    JsonScanner(const char *begin, const char *end) : m_begin(begin), m_pos(begin), m_end(end) {}

    // Skips a byte order mark and white space and enters the top-level
    // object; false when the document does not start with one.
    bool beginDocumentObject();
    // After the top-level value: true when nothing but white space follows.
    bool finishDocument();

    // Objects: after enterObject (which consumes '{'), objectFirst and then
    // objectNext after each member's value. Item means a key was read (see
    // key()) and the scanner stands at its value.
    bool enterObject();
    Step objectFirst();
    Step objectNext();
    // The last key read equals the given ASCII text.
    bool keyIs(std::string_view ascii) const;
    // The members of an entered object: member() is called at each value
    // (reading or skipping it, false on an error); true at a well-formed end.
    template <typename Member>
    bool readMembers(Member member)
    {
        Step step = objectFirst();
        while (step == Step::Item) {
            if (!member())
                return false;
            step = objectNext();
        }
        return step == Step::End;
    }

    // Arrays: after enterArray, arrayFirst and then arrayNext after each
    // element. Item means the scanner stands at an element.
    bool enterArray();
    Step arrayFirst();
    Step arrayNext();

    // What the value at the current position is.
    Kind peek() const;
    // Reads a number value; false (an error) when the text is not a number
    // QJsonDocument would take.
    bool readNumber(double &value);
    // Reads or skips any value, validating it.
    bool skipValue();

    // Counts the elements of the array at the current position without
    // moving; -1 when the array is malformed. Numbers are only delimited
    // here, not converted: one that the document parser would refuse
    // ("1e400", "-") is found when the array is read.
    qint64 countArrayElements() const;

    qsizetype offset() const { return m_pos - m_begin; }

    static constexpr int kNestingLimit = 1024;

private:
    bool eatSpace();
    char nextToken();
    bool scanString(bool isKey);
    bool skipLiteral();
    bool skipContainer(bool isObject);

    const char *m_begin;
    const char *m_pos;
    const char *m_end;
    int m_depth = 0;
    bool m_lexicalNumbers = false;

    // The last key: a view of its bytes when it held no escape, else its
    // decoded UTF-16 units (when short enough to be one of ours).
    const char *m_keyRaw = nullptr;
    qsizetype m_keyRawSize = 0;
    bool m_keyEscaped = false;
    bool m_keyTooLong = false;
    char16_t m_keyUnits[32] = {};
    int m_keyUnitCount = 0;
};

// True when the text is a JSON document whose top-level value is an object.
bool jsonTextIsObject(const char *data, qsizetype size);

// True when the number is whole and within the 32-bit range (how project
// and log files tell an integer key).
bool jsonNumberToInt(double value, int &out);

} // namespace velmarinth::recording
