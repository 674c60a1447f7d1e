// The controller's side of the receiver's network front: the identity that
// discovery advertises is the one the control server signs with, and the
// media sockets are bound before the control server listens.

#include "app/controller/VelmarinthApp.h"

#include "airplay/AirPlayDiscovery.h"
#include "airplay/AirPlayServer.h"
#include "media/AudioReceiver.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcAppAirPlay, "velmarinth.app.airplay")

namespace velmarinth {

namespace {
// The mirroring video receiver and the timing server are not part of the
// program yet. Until they are, the control server announces the port the
// video receiver asks for and no timing port; nothing is bound for them.
constexpr quint16 kVideoPortStandIn = 7200;
constexpr quint16 kTimingPortStandIn = 0;
} // namespace

void VelmarinthApp::wireAirPlaySignals()
{
    connect(m_discovery.get(), &AirPlayDiscovery::identityChanged, this, &VelmarinthApp::onDiscoveryIdentityChanged);
    connect(m_controlServer.get(), &AirPlayServer::pairingResetNeeded, this, &VelmarinthApp::onPairingResetNeeded);
}

void VelmarinthApp::handIdentityToServer()
{
    // The server keeps a reference of its own.
    EVP_PKEY *key = m_discovery->identityKey();
    if (key && EVP_PKEY_up_ref(key) == 1)
        m_controlServer->setIdentityKey(crypto::PKeyPtr(key));
}

void VelmarinthApp::onDiscoveryIdentityChanged()
{
    handIdentityToServer();
    m_controlServer->setDeviceId(m_discovery->deviceId());
    qCInfo(lcAppAirPlay) << "Server identity updated from discovery rotation";
}

void VelmarinthApp::onPairingResetNeeded()
{
    qCInfo(lcAppAirPlay) << "Pairing reset: rotating identity after repeated SRP failures";
    // Off and on again: PIN mode stays on with a freshly generated identity,
    // and the server forgets its trusted controllers and its PIN.
    m_discovery->setPinMode(false);
    m_controlServer->setPinRequired(false);
    m_discovery->setPinMode(true);
    m_controlServer->setPinRequired(true);
}

VelmarinthApp::MediaPorts VelmarinthApp::bindMediaSockets()
{
    MediaPorts ports;
    ports.video = kVideoPortStandIn;
    ports.timing = kTimingPortStandIn;
    m_audioReceiver->bind();
    ports.audioData = m_audioReceiver->dataPort();
    ports.audioControl = m_audioReceiver->controlPort();
    return ports;
}

} // namespace velmarinth
