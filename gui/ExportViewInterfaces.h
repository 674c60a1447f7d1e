#pragma once
// What the application controller calls on the session viewer and the edit
// panel for an export, and how it hears their export requests. The calls go
// through these interfaces, never by method name, so a renamed or mistyped
// operation fails to build instead of silently doing nothing.
//
// The widgets keep their own signals (exportProjectRequested,
// exportCancelRequested, exportRequested); each connects its signal to the
// controller's handler in connectExport…, with the typed connect, and returns
// the connection so the controller can drop it when the widget is replaced.
//
// GUI thread only, like the widgets themselves.

#include <QMetaObject>
#include <QString>

#include <functional>

class QObject;
class QWidget;

namespace velmarinth {

struct EditSpec;

namespace recording {
struct EditSpec;
} // namespace recording

class SessionViewerExportInterface {
public:
    virtual ~SessionViewerExportInterface() = default;

    // The viewer's own object: the controller watches it so a destroyed
    // viewer is never called.
    virtual QObject *exportViewerObject() = 0;

    // The handlers run when the viewer emits exportProjectRequested and
    // exportCancelRequested; context ends the connection with the receiver.
    using ExportProjectHandler = std::function<void(const QString &input, const recording::EditSpec &spec)>;
    virtual QMetaObject::Connection connectExportProjectRequested(QObject *context, ExportProjectHandler handler) = 0;
    virtual QMetaObject::Connection connectExportCancelRequested(QObject *context, std::function<void()> handler) = 0;

    // pathOrError is the written file on success; report asks the viewer to
    // show the result itself.
    virtual void notifyExportFinished(bool ok, const QString &pathOrError, bool report) = 0;
    virtual void setExportProgress(int percent) = 0;
    virtual void showExportNote(const QString &text) = 0;
    virtual void setRecapExportReady(bool ready) = 0;
    virtual void loadSession(const QString &folder) = 0;
    virtual void pausePlayback() = 0;

    // The open session's folder and its recording; empty when none.
    virtual QString sessionDir() const = 0;
    virtual QString findRecordingPath() const = 0;
    virtual bool hasRecapItems() const = 0;
};

class EditPanelExportInterface {
public:
    virtual ~EditPanelExportInterface() = default;

    // The panel itself; its export button is its child named "exportBtn".
    virtual QWidget *editPanelWidget() = 0;

    // The handler runs when the panel emits exportRequested.
    using ExportHandler = std::function<void(const velmarinth::EditSpec &request)>;
    virtual QMetaObject::Connection connectExportRequested(QObject *context, ExportHandler handler) = 0;
};

} // namespace velmarinth
