#pragma once
// The receiver's log category, shared by the receiver and its bitstream
// helpers ("velmarinth.media.videorx"); defined in VideoReceiver.cpp.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcMediaVideoRx)
