#pragma once
// What the edit panel's export button asks for: the trim and the two volumes
// the user set. The exporters' own request is recording::EditSpec; this one
// only carries the panel's four values to the controller, which builds that.

#include <QMetaType>

namespace velmarinth {

struct EditSpec {
    double trimIn = 0.0;   // seconds, not below 0
    double trimOut = -1.0; // seconds; -1 = to the end
    double systemVolume = 1.0; // gain, 1.0 = 100 %
    double micVolume = 1.0;
};

} // namespace velmarinth

Q_DECLARE_METATYPE(velmarinth::EditSpec)
