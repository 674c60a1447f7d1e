#pragma once
// What PulseAudio says about one of its sources (inputs), and the one rule
// for which of them may serve as a microphone. Every recorder of the voice
// (the desktop take's microphone track, the presenter microphone) asks this
// before it records, so that none of them ever records the speakers as the
// voice.
//
// Threads: describeSource opens a short connection of its own and may run on
// any thread; it blocks for at most its timeout.

#include <QString>

namespace velmarinth::platform::pulse {

struct SourceDescription {
    QString name;        // the server's name of the source (what Qt Multimedia uses as the device id)
    QString description; // the text a user sees
    bool isMonitor = false;
    QString monitorOf;   // the sink whose monitor it is
};

// Empty when `source` may record a voice; otherwise why not, for the log. A
// sink's monitor carries what the desktop plays: recording it as the
// microphone would put the system sound on the voice track.
QString notAMicrophoneReason(const SourceDescription &source);

// Asks the server ($PULSE_SERVER or the user's daemon; never started for
// this) about `source`: a source name, or "@DEFAULT_SOURCE@" /
// "@DEFAULT_MONITOR@". False with the reason when the server cannot be
// reached, does not answer within `timeoutMs` or has no such source.
bool describeSource(const QString &source, SourceDescription *description, QString *error = nullptr,
                    int timeoutMs = 2000);

} // namespace velmarinth::platform::pulse
