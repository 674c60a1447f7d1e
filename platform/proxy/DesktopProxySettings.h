#pragma once
// What the desktop's own proxy settings say (KDE's kioslaverc, GNOME's
// org.gnome.system.proxy). Missing or unreadable settings read as "none".

#include <QString>

namespace velmarinth::platform {

struct DesktopProxySettings {
    bool manual = false;     // a fixed proxy server is configured
    QString autoConfigUrl;   // a proxy auto-configuration script
};

DesktopProxySettings readDesktopProxySettings();

// Parses the [Proxy Settings] group of a kioslaverc text (exposed for tests).
DesktopProxySettings parseKioslaverc(const QByteArray &text);

} // namespace velmarinth::platform
