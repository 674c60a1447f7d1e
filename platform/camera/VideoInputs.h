#pragma once
// The cameras of this machine, named without bringing up a media framework.
//
// Qt Multimedia lists cameras through GStreamer's device monitor on Linux,
// which also starts every sound provider (PulseAudio's keeps its context to
// the end) and takes a moment; a card that only shows the camera's name asks
// here instead: V4L2 video-capture nodes, read with VIDIOC_QUERYCAP, in the
// kernel's order (the first is the one capture opens by default).
//
// Threads: any; each call opens and closes its own descriptors.

#include <QList>
#include <QString>

namespace velmarinth::platform::camera {

struct VideoInput {
    QString node; // "/dev/video0"
    QString name; // the driver's card name, e.g. "Integrated Camera"
};

// Capture nodes under `deviceDir` ("/dev" unless a test says otherwise).
// Metadata and output nodes, nodes that cannot be opened and files that are
// no V4L2 device are left out.
QList<VideoInput> videoInputs(const QString &deviceDir = QStringLiteral("/dev"));

// The first capture node's name, or an empty string without a camera.
QString defaultVideoInputName(const QString &deviceDir = QStringLiteral("/dev"));

} // namespace velmarinth::platform::camera
