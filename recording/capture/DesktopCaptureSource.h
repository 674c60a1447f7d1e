#pragma once
// The capture source of a desktop take, as the desktop-recording controller
// sees it: it builds one source per take, configures it, starts it once,
// stops it once and keeps it until the next take. Two implementations: the
// X11 source (WgcDesktopCaptureSource), which writes the take folder and
// finishes it in the background after stop, and a stub that only shows a
// dark picture (StubDesktopCaptureSource).
//
// An implementation derives from QObject first and from this interface
// second, so a source is owned and deleted as a QObject; the controller keeps
// only the interface pointer.
//
// Threads: every operation is called on the GUI thread. The frame sink may
// be called on a thread of the source (the X11 source's capture thread), so
// a sink must be safe off the GUI thread. The file-ready callback runs on
// the GUI thread.

#include "recording/capture/DesktopCaptureTypes.h"

#include <QList>
#include <QSize>
#include <QString>
#include <QtGlobal>

#include <functional>

namespace velmarinth::recording {

class DesktopCaptureSource {
public:
    // Ends any capture; the X11 source also waits for a pending finalisation.
    virtual ~DesktopCaptureSource() = default;

    // Replaces the frame sink; an empty function delivers nothing.
    virtual void setFrameSink(DesktopFrameSink sink) = 0;
    // Starts with the configuration set before. True when the source runs
    // afterwards (also when it ran already). After false nothing runs and no
    // file is finished.
    virtual bool start() = 0;
    // Why the last start() failed, in words for the user (the folder and
    // the reason when the take's folder could not be made); empty when there
    // is nothing more to say than that capture could not start.
    virtual QString startFailure() const { return {}; }
    // Ends capturing; nothing when not running, apart from releasing what a
    // failed start left behind. May leave a background finalisation running.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // Size of the frames delivered; invalid (-1 x -1) while there is none.
    virtual QSize frameSize() const = 0;
    // The program's own top-level windows that stay visible in the picture
    // while the others are kept out. Takes effect at once while running.
    virtual void setExceptedWindowIds(const QList<quint64> &ids) = 0;
    // Applies the rule again to the program's current windows. Nothing when
    // not running.
    virtual void refreshCaptureExceptions() = 0;
    // While running with a known geometry: the captured area's origin in
    // desktop points, video pixels per point and the video size; true.
    // Otherwise false and the outputs are left untouched.
    virtual bool captureGeometry(double &originXpts, double &originYpts, double &pxPerPt, int &videoW,
                                 int &videoH) const = 0;
    virtual bool capturesMicrophone() const = 0;
    virtual bool canStartMicrophoneLate() const = 0;
    virtual void startMicrophoneLate() = 0;
    // A microphone opened on demand in the middle of a take failed.
    virtual bool microphoneFailed() const = 0;
    virtual void setMicMuted(bool muted) = 0;
    // The highest microphone level (0..1) since the last call, then reset.
    virtual float takeMicLevel() = 0;
    // From a stop that left a background finalisation running until it ends
    // or waitForFinalize returns.
    virtual bool isFinalizing() const = 0;
    // Called once on the GUI thread when the finalisation started by stop
    // ends, never after waitForFinalize waited for it.
    virtual void setFileReadyCallback(std::function<void()> callback) = 0;
    // Blocks until the pending finalisation has ended; at once when none.
    virtual void waitForFinalize() = 0;
    // The session folder of the current or last take; empty when none.
    virtual QString sessionDir() const = 0;
    // Holds or resumes the take: picture, sound and clicks record nothing
    // while held, and every time base leaves the held span out.
    virtual void setPaused(bool paused) = 0;
    virtual bool providesRecordingTime() const = 0;
    // Recorded time without pauses in ms; -1 when there is none to report.
    virtual qint64 recordingTimeMs() const = 0;
};

} // namespace velmarinth::recording
