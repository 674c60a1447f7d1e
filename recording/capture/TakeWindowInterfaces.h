#pragma once
// What the desktop-recording controller calls on its take windows (source
// picker, countdown, recording strip, pen overlay, region and window
// selectors) and how it hears them. The windows live in the interface layer
// above this library, so the controller knows them only through these
// interfaces; every call and connection is typed, so a renamed operation
// fails to build instead of silently skipping a step of the take.
//
// Each window connects its own signals to the handlers it is given in
// connectTakeSignals, with the typed connect and `context` as the receiver
// (the connections end with either object). takeWindowObject is the window
// itself: the controller watches it so a destroyed window is never called.
//
// GUI thread only, like the windows themselves.

#include "recording/capture/DesktopCaptureTypes.h"

#include <QColor>
#include <QList>
#include <QPointF>
#include <QRect>
#include <QString>

#include <functional>

class QObject;
class QWidget;

namespace velmarinth::recording {

class TakeSourcePickerInterface {
public:
    struct Handlers {
        std::function<void(CaptureMode mode, bool systemAudio, bool microphone)> sourceChosen;
        std::function<void()> cancelled;
    };
    virtual ~TakeSourcePickerInterface() = default;
    virtual QObject *takeWindowObject() = 0;
    virtual void connectTakeSignals(QObject *context, const Handlers &handlers) = 0;
    virtual void popUpAbove(QWidget *anchor) = 0;
    virtual void hidePicker() = 0;
};

class TakeCountdownInterface {
public:
    struct Handlers {
        std::function<void()> finished;
    };
    virtual ~TakeCountdownInterface() = default;
    virtual QObject *takeWindowObject() = 0;
    virtual void connectTakeSignals(QObject *context, const Handlers &handlers) = 0;
    virtual void start(int seconds) = 0;
    virtual void cancel() = 0;
};

class TakeStripInterface {
public:
    struct Handlers {
        std::function<void(bool paused)> pauseToggled;
        std::function<void()> stopPressed;
        std::function<void(bool on)> annotateToggled;
        std::function<void(bool on)> cameraToggled;
        std::function<void(bool on)> micToggled;
        std::function<void(int seconds)> tick;
    };
    virtual ~TakeStripInterface() = default;
    virtual QObject *takeWindowObject() = 0;
    virtual void connectTakeSignals(QObject *context, const Handlers &handlers) = 0;
    virtual void startTake(bool cameraOn) = 0;
    virtual void endTake() = 0;
    virtual void moveToTopCentre() = 0;
    virtual void setPaused(bool paused) = 0;
    virtual void setPenOn(bool on) = 0;
    virtual void setMicOn(bool on) = 0;
    virtual void setMicAvailable(bool available, const QString &unavailableTip) = 0;
    virtual void setMicLevel(float level) = 0;
    virtual void raiseStrip() = 0;
    virtual bool cameraOn() const = 0;
};

class TakeAnnotationInterface {
public:
    struct Handlers {
        std::function<void()> exitRequested;
        std::function<void()> interacted;
    };
    virtual ~TakeAnnotationInterface() = default;
    virtual QObject *takeWindowObject() = 0;
    virtual void connectTakeSignals(QObject *context, const Handlers &handlers) = 0;
    virtual void setActive(bool on) = 0;
    virtual void clearStrokes() = 0;
    // The strokes in global screen coordinates and the pen they are drawn
    // with (read by the capture's painter, on the GUI thread).
    virtual QList<QList<QPointF>> screenStrokes() const = 0;
    virtual QColor penColor() const = 0;
    virtual int penWidth() const = 0;
};

class TakeRegionSelectorInterface {
public:
    struct Handlers {
        std::function<void(const QRect &globalRect)> regionConfirmed;
        std::function<void()> regionCancelled;
    };
    virtual ~TakeRegionSelectorInterface() = default;
    virtual QObject *takeWindowObject() = 0;
    virtual void connectTakeSignals(QObject *context, const Handlers &handlers) = 0;
    virtual void begin() = 0;
    virtual void reset() = 0;
};

class TakeWindowSelectorInterface {
public:
    struct Handlers {
        std::function<void(quint64 windowId, const QRect &globalBounds)> windowConfirmed;
        std::function<void()> windowCancelled;
    };
    virtual ~TakeWindowSelectorInterface() = default;
    virtual QObject *takeWindowObject() = 0;
    virtual void connectTakeSignals(QObject *context, const Handlers &handlers) = 0;
    virtual void begin() = 0;
    virtual void reset() = 0;
};

} // namespace velmarinth::recording
