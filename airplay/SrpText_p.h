#pragma once
// SRP values as log text, for the two SRP-6a exchanges (HomeKitSRP and
// LegacySRP).

#include "airplay/SrpNumbers.h"

#include <QString>

namespace velmarinth::srp {

inline QString hex(ByteView bytes) { return QString::fromStdString(crypto::to_hex(bytes)); }
inline QString hexN(ByteView bytes, size_t n) { return QString::fromStdString(hexPrefix(bytes, n)); }

} // namespace velmarinth::srp
