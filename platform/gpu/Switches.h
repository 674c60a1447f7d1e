#pragma once
// Developer switches that force a capability of the software video device
// off, so every "unavailable" branch and fallback can be exercised:
//
//   VELMARINTH_DX_OFF=<name>[,<name>...]
//
// names (case-insensitive): device, hwadapter, video, nv12rt, nv12vpout,
// bgravpin, encoder, preview, export, decoder, or all. The variable is read on every
// query, so a test can change it before the capability is first looked at;
// what the device decided at creation stays for its life.
// Safe from any thread.

#include "platform/gpu/GpuTypes.h"

#include <QString>

namespace velmarinth::platform::gpu {

inline constexpr const char *kSwitchVariable = "VELMARINTH_DX_OFF";

// The switch word of a capability ("nv12rt", ...).
QString switchName(Capability capability);

bool isForcedOff(Capability capability);

// The reason text used when a switch turns a capability off, e.g.
// "switched off by VELMARINTH_DX_OFF=encoder".
QString forcedOffReason(Capability capability);

} // namespace velmarinth::platform::gpu
