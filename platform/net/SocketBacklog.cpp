#include "platform/net/SocketBacklog.h"

#include <sys/ioctl.h>

namespace velmarinth::platform {

qint64 unreadSocketBytes(qintptr descriptor)
{
    int bytes = 0;
    if (descriptor < 0 || ::ioctl(int(descriptor), FIONREAD, &bytes) != 0 || bytes < 0)
        return 0;
    return bytes;
}

} // namespace velmarinth::platform
