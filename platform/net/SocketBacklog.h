#pragma once
// What the system holds for a connected socket that the program has not
// read yet. Any thread; the descriptor must stay open during the call.

#include <QtGlobal>

namespace velmarinth::platform {

// Bytes received on the socket and not yet read; 0 when there are none or
// the system cannot tell.
qint64 unreadSocketBytes(qintptr descriptor);

} // namespace velmarinth::platform
