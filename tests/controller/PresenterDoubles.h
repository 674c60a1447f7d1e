#pragma once
// Doubles of the widgets around presenter mode and of the live overlay as
// the controller's captures read it: each records the calls it gets into a
// shared log (one line per call, in order) and answers from settable state.

#include "gui/LiveOverlayCaptureInterface.h"
#include "gui/PresenterViewInterfaces.h"
#include "tests/controller/LibraryViewDoubles.h"

#include <QPainter>

namespace velmarinth::testing {

class MicTestViewDouble : public SidebarDevicesInterface {
public:
    MicTestViewDouble(CallLog *log, const QString &name) : m_log(log), m_name(name) {}
    void setMicLevel(float level) override
    {
        lastLevel = level;
        if (level > 0.0f)
            ++levelCalls; // what the microphone heard, not a reset
    }
    void setMicTestActive(bool active) override
    {
        levelBarShown = active;
        m_log->add(m_name + QStringLiteral(".active(%1)").arg(active));
    }
    void setMicTestButton(const QString &text) override
    {
        button = text;
        m_log->add(m_name + QStringLiteral(".button(%1)").arg(text));
    }
    void setMicTestLabel(const QString &text, const QString &color) override
    {
        label = text;
        labelColour = color;
        m_log->add(m_name + QStringLiteral(".label(%1,%2)").arg(text, color));
    }
    void populateDeviceLists() override { m_log->add(m_name + QStringLiteral(".populateDeviceLists")); }

    float lastLevel = -1.0f;
    int levelCalls = 0; // levels above 0
    bool levelBarShown = false;
    QString button;
    QString label;
    QString labelColour;

private:
    CallLog *m_log;
    QString m_name;
};

class StageHomePresenterDouble : public StageHomePresenterInterface {
public:
    void setPresenterActive(bool on) override { shown.append(on); }
    bool micEnabled() const override { return mic; }

    QList<bool> shown;
    bool mic = true;
};

// The overlay paints a green square at its top left corner into every
// captured frame, so a capture shows whether the marks were burned in.
class OverlayCaptureDouble : public LiveOverlayCaptureInterface {
public:
    void composeOnto(QImage &frame) override
    {
        ++composed;
        QPainter painter(&frame);
        painter.fillRect(QRect(0, 0, 8, 8), Qt::green);
    }
    // Counted when taken (on the GUI thread); paints where it is run.
    std::function<void(QImage &)> burnPainter() override
    {
        ++composed;
        return [](QImage &frame) {
            QPainter painter(&frame);
            painter.fillRect(QRect(0, 0, 8, 8), Qt::green);
        };
    }
    bool isZoomed() const override { return zoomed; }
    float zoomLevel() const override { return level; }
    QPointF zoomCenter() const override { return centre; }
    QRectF newestInkShapeBounds() const override { return newestShape; }
    QSize overlaySize() const override { return size; }

    int composed = 0;
    bool zoomed = false;
    float level = 1.0f;
    QPointF centre;
    QRectF newestShape;
    QSize size {400, 800};
};

} // namespace velmarinth::testing
