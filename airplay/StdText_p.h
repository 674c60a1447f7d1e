#pragma once
// The protocol code keeps its texts in std::string; Qt's log and APIs take
// QString.

#include <QString>

#include <string>

namespace velmarinth {

inline QString q(const std::string &s) { return QString::fromStdString(s); }

} // namespace velmarinth
