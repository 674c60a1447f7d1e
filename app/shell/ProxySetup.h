#pragma once
// Decides at start-up whether the program uses the system's proxy set-up or
// none at all (which also skips proxy auto-discovery). GUI thread.

#include <QString>

namespace velmarinth {

struct ProxySources {
    bool manual = false;
    bool autoconfig = false;
    bool machine = false; // no machine-wide proxy store on this platform
    bool env = false;
    bool any() const { return manual || autoconfig || machine || env; }
};

ProxySources detectProxySources();

// Applies the decision and logs it.
void configureNetworkProxy();

} // namespace velmarinth
