#pragma once
// Fixed facts of the receiver that the control server's description and the
// Bonjour advertisement must state identically.

#include <cstdint>

namespace velmarinth::receiver {

// The pairing identity ("pi"): one fixed UUID, the same in every installation.
inline constexpr const char *kPairingIdentity = "c7fde929-c202-4b27-8646-dae069ed1820";
inline constexpr const char *kModel = "AppleTV3,2";
inline constexpr const char *kSourceVersion = "220.68";
// Used while no device id is known.
inline constexpr const char *kFallbackDeviceId = "AA:BB:CC:DD:EE:FF";
inline constexpr uint32_t kFeatures = 0x5A7FFEE6;
inline constexpr uint32_t kFlags = 0x4;
inline constexpr uint32_t kFlagsPin = 0x284;
inline constexpr uint32_t kStatusFlags = 0x44;
inline constexpr uint32_t kStatusFlagsPin = 0x2C4;
inline constexpr uint16_t kDefaultControlPort = 7100;
inline constexpr uint16_t kDefaultVideoDataPort = 7200;

} // namespace velmarinth::receiver
