#pragma once
// What the receiver's owner decides about it and hands to the control plane:
// the name and PIN mode the user chose, where the long-term identity lives
// and the ports the receiver is reached on. AirPlayDiscovery and
// AirPlayServer take one at creation and a changed one later
// (setReceiverConfig); neither reads the user's settings itself.
//
// A plain value; copied freely, no thread of its own.

#include "airplay/ReceiverConstants.h"

#include <QString>
#include <QtGlobal>

namespace velmarinth {

struct ReceiverConfig {
    // The name senders list: the Bonjour instance names and /info's "name".
    // An empty name leaves the current one in place.
    QString receiverName = QStringLiteral("Velmarinth");
    // Pairing with a PIN: discovery presents its PIN-mode identity and the
    // server wants a verified pairing before SETUP and RECORD.
    bool requirePin = false;
    // identity.key; read once, when discovery is made. Empty: a key that
    // lives in memory for this run only.
    QString identityKeyPath;
    // The control server's port, as the services advertise it; 0 keeps the
    // current one.
    quint16 controlPort = receiver::kDefaultControlPort;
    // The ports SETUP and /feedback announce; the owner fills them in once
    // the media sockets are bound.
    quint16 videoDataPort = receiver::kDefaultVideoDataPort;
    quint16 timingPort = 0;
    quint16 audioDataPort = 0;
    quint16 audioControlPort = 0;
};

} // namespace velmarinth
