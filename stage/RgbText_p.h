#pragma once
// A colour as "r,g,b", for the rgba() of the inspector's style sheets.

#include <QColor>
#include <QString>

namespace velmarinth::stage {

inline QString rgbText(const QColor &c)
{
    return QStringLiteral("%1,%2,%3").arg(c.red()).arg(c.green()).arg(c.blue());
}

} // namespace velmarinth::stage
