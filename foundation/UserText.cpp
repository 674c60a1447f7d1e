/*
 * Builds the line in a single pass: blanks and control characters are held back as one pending
 * space, which is written only when another character follows and both still fit.
 */
#include "foundation/UserText.h"

#include <algorithm>

namespace velmarinth {

namespace {

bool isControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

} // namespace

QString oneLineText(const QString &text, qsizetype maxUnits)
{
    QString out;
    out.reserve(std::min(text.size(), std::max<qsizetype>(maxUnits, 0) + 1));
    bool pendingBlank = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool pair = c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        if (isControl(c.unicode()) || (!pair && c.isSpace())) {
            pendingBlank = !out.isEmpty();
            continue;
        }
        const qsizetype width = pair ? 2 : 1;
        // The held space counts too. With 62 units written and a limit of 63, a space and a letter
        // would make 64, so the loop ends without a trailing blank.
        if (out.size() + (pendingBlank ? 1 : 0) + width > maxUnits)
            break;
        if (pendingBlank)
            out.append(QLatin1Char(' '));
        pendingBlank = false;
        if (pair) {
            out.append(c);
            out.append(text.at(++i));
        } else if (c.isSurrogate()) {
            out.append(QChar(QChar::ReplacementCharacter));
        } else {
            out.append(c);
        }
    }
    return out;
}

} // namespace velmarinth
