#pragma once
// Geometry the timeline's layout, painting and input share, so that a
// pointer lands on what was painted there: where the time axis starts (x)
// and where the lanes start (y), in widget pixels, and the order the lanes'
// object kinds are visited in, for painting and for finding a chip.

namespace velmarinth {

inline constexpr double kGutter = 124;
inline constexpr double kLaneTop = 92;
inline constexpr int kScanOrder[] = {1, 2, 3, 5, 6, 4};

} // namespace velmarinth
