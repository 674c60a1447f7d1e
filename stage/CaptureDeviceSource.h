#pragma once
// The cameras and microphones a settings page offers, and how a page's two
// lists are filled from them. The sidebar's settings and the stage's
// settings page list devices the same way through this one place.
//
// Threads: GUI thread only. The system source asks Qt Multimedia and the
// sound server synchronously; call it only when a list is about to be seen
// (on Linux the first camera query starts GStreamer's device monitor).

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

class QComboBox;

namespace velmarinth {

// One camera or microphone as a settings page lists it.
struct CaptureDevice {
    QByteArray id;
    QString description;
    bool isDefault = false;
};

// Where the device lists come from: the system's (Qt Multimedia, sink
// monitors left out of the microphones) unless a test gives its own.
struct CaptureDeviceSource {
    std::function<QList<CaptureDevice>()> cameras;
    std::function<QList<CaptureDevice>()> microphones;
    static CaptureDeviceSource system();
};

// Refills both lists (either may be null), keeping the current choice when
// it is still listed. Otherwise the camera list selects the last camera that
// calls itself the default and the microphone list the system's default
// input, both without a signal. An empty camera list announces its
// "No camera detected" item (an empty id); an empty microphone list stays
// silent.
void fillCaptureDeviceLists(QComboBox *cameraCombo, QComboBox *micCombo, const CaptureDeviceSource &source);

} // namespace velmarinth
