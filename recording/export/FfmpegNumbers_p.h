#pragma once
// Numbers as the export writes them into ffmpeg's arguments and filter
// graphs: fixed-point, never in exponent form.

#include <QString>

namespace velmarinth::recording {

inline QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

} // namespace velmarinth::recording
