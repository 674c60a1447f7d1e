#pragma once
// The console home's capture options: Camera, Microphone, System audio and
// Smart Capture, each a card with an icon tile, a title, a subtitle and a
// switch. Every change leaves as a signal; the console reads the current
// choices when a take starts. The camera and microphone subtitles name the
// system's default devices; clicking one asks the owner to open Settings.
// GUI thread only.

#include <QWidget>

class QLabel;

namespace velmarinth::stage {

class StageSwitch;

class StageCaptureSettings : public QWidget {
    Q_OBJECT
public:
    explicit StageCaptureSettings(QWidget *parent = nullptr);

    bool micEnabled() const;
    bool systemAudioEnabled() const;
    bool smartCaptureEnabled() const;
    int cursorStyle() const { return m_cursorStyle; }

    // Sets the camera switch from outside (the presenter's state) without
    // cameraToggled; turning it on also turns the microphone on.
    void setCameraEnabled(bool on);

    // The names shown for the default devices: the description, or the
    // generic name when there is no such device or it has no description.
    // A default audio input that is a sink's monitor names no microphone.
    static QString defaultCameraName();
    static QString defaultMicrophoneName();

    // For tests and the owner's layout.
    StageSwitch *cameraSwitch() const { return m_camera; }
    StageSwitch *micSwitch() const { return m_mic; }
    StageSwitch *systemAudioSwitch() const { return m_systemAudio; }
    StageSwitch *smartCaptureSwitch() const { return m_smartCapture; }
    QLabel *cameraDeviceLine() const { return m_cameraLine; }
    QLabel *micDeviceLine() const { return m_micLine; }

signals:
    void settingChanged();
    void cameraToggled(bool on);
    void micToggled(bool on);
    void systemAudioToggled(bool on);
    void animateClicksToggled(bool on);
    void snapshotOnClickToggled(bool on);
    void cameraDeviceClicked();
    void micDeviceClicked();
    void laserPointerToggled(bool on);
    void cursorStyleChanged(int style);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QWidget *makeCard(const QString &icon, const QString &title, const QString &subtitle, StageSwitch *toggle,
                      bool accent, QLabel **subtitleOut = nullptr);
    void ensureMicOn();

    StageSwitch *m_camera = nullptr;
    StageSwitch *m_mic = nullptr;
    StageSwitch *m_systemAudio = nullptr;
    StageSwitch *m_smartCapture = nullptr;
    QLabel *m_cameraLine = nullptr;
    QLabel *m_micLine = nullptr;
    bool m_deviceNamesAsked = false;
    int m_cursorStyle = 1;
};

} // namespace velmarinth::stage
