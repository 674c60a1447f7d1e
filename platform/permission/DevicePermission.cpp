#include "platform/permission/DevicePermission.h"

#include <QMetaObject>
#include <QPointer>

#include <optional>

namespace velmarinth::platform {
namespace {

struct Override {
    PermissionStatus status = PermissionStatus::Granted;
    PermissionStatus answer = PermissionStatus::Granted;
};

std::optional<Override> &overrideFor(DeviceAccess access)
{
    static std::optional<Override> microphone;
    static std::optional<Override> camera;
    return access == DeviceAccess::Microphone ? microphone : camera;
}

} // namespace

PermissionStatus devicePermission(DeviceAccess access)
{
    const std::optional<Override> &set = overrideFor(access);
    return set ? set->status : PermissionStatus::Granted;
}

void requestDevicePermission(DeviceAccess access, QObject *context, std::function<void(PermissionStatus)> answer)
{
    if (!context || !answer)
        return;
    const std::optional<Override> &set = overrideFor(access);
    const PermissionStatus result = set ? set->answer : PermissionStatus::Granted;
    QMetaObject::invokeMethod(
        context,
        [access, answer = std::move(answer), result] {
            // Once answered, the answer stands, as the user gave it.
            if (std::optional<Override> &now = overrideFor(access))
                now->status = result;
            answer(result);
        },
        Qt::QueuedConnection);
}

void setDevicePermissionForTesting(DeviceAccess access, PermissionStatus status, PermissionStatus answer)
{
    overrideFor(access) = Override{status, answer};
}

void resetDevicePermissionsForTesting()
{
    overrideFor(DeviceAccess::Microphone).reset();
    overrideFor(DeviceAccess::Camera).reset();
}

} // namespace velmarinth::platform
