#pragma once
// The cameras and microphones a settings page offers, and how a page's two
// lists are filled from them. The sidebar's settings and the stage's
// settings page list devices the same way through this one place.
//
// Threads: reading the system's lists is slow (on Linux the first camera
// query starts GStreamer's device monitor; every microphone is looked up on
// the sound server), so the pages never read them on the GUI thread. A
// CaptureDeviceLoader, owned by its page on the GUI thread, hands each read
// to one process-wide reader thread (a WorkerThread with an event loop,
// started at the first read and stopped when the application object goes):
// a source's two functions run there, one read after another, and never on
// the GUI thread. The lists come back on the GUI thread, where the loader
// alone touches the combo boxes. Qt Multimedia's device queries (which
// create no QObject in Qt 6.4) and the sound server's lookups are thus only
// ever made by the reader thread.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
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
// monitors left out of the microphones) unless a test gives its own. Both
// functions run on the reader thread, never on the GUI thread.
struct CaptureDeviceSource {
    std::function<QList<CaptureDevice>()> cameras;
    std::function<QList<CaptureDevice>()> microphones;
    static CaptureDeviceSource system();
};

// What one read of a source gave.
struct CaptureDeviceLists {
    QList<CaptureDevice> cameras;
    QList<CaptureDevice> microphones;
};

// Refills both lists (either may be null), keeping the current choice when
// it is still listed. Otherwise the camera list selects the last camera that
// calls itself the default and the microphone list the system's default
// input, both without a signal. An empty camera list announces its
// "No camera detected" item (an empty id); an empty microphone list stays
// silent. GUI thread.
void fillCaptureDeviceLists(QComboBox *cameraCombo, QComboBox *micCombo, const CaptureDeviceLists &lists);

// A page's two device lists, read off the GUI thread. Lives on the GUI
// thread with the combo boxes it fills (both may be null).
class CaptureDeviceLoader : public QObject {
    Q_OBJECT
public:
    // What the lists show before their first fill arrives.
    static QString loadingText() { return QStringLiteral("Looking for devices\u2026"); }

    CaptureDeviceLoader(QComboBox *cameraCombo, QComboBox *micCombo, QObject *parent);

    void setSource(const CaptureDeviceSource &source) { m_source = source; }

    // Starts a read; the lists are filled (fillCaptureDeviceLists) when it
    // comes back, keeping the choice current at that moment. Until the
    // first fill each list shows loadingText() alone, silently. A read asked
    // while another is out replaces it: only the newest one fills the lists.
    void load();
    bool isLoading() const { return m_loading; }

signals:
    // The lists were filled from a read.
    void filled();

private:
    void showLoading(QComboBox *combo);

    QPointer<QComboBox> m_cameraCombo;
    QPointer<QComboBox> m_micCombo;
    CaptureDeviceSource m_source;
    quint64 m_lastRead = 0;
    bool m_loading = false;
    bool m_everFilled = false;
};

} // namespace velmarinth
