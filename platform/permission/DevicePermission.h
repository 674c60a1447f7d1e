#pragma once
// Whether the program may use the microphone or the camera. A desktop
// session on Linux has no per-application privacy switch for either (access
// is a matter of device-node permissions, which the capture itself reports),
// so the answer here is always Granted. Tests set other answers to drive the
// undetermined and denied paths of the capture devices.
//
// Threads: GUI thread only.

#include <QObject>

#include <functional>

namespace velmarinth::platform {

enum class DeviceAccess { Microphone, Camera };
enum class PermissionStatus { Undetermined, Granted, Denied };

PermissionStatus devicePermission(DeviceAccess access);

// Asks the user. `answer` runs later on the event loop (never inside this
// call), and not at all when `context` is destroyed first.
void requestDevicePermission(DeviceAccess access, QObject *context, std::function<void(PermissionStatus)> answer);

// Tests: what devicePermission says and what a request answers, until reset.
void setDevicePermissionForTesting(DeviceAccess access, PermissionStatus status,
                                   PermissionStatus answer = PermissionStatus::Granted);
void resetDevicePermissionsForTesting();

} // namespace velmarinth::platform
