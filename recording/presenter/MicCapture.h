#pragma once
// The presenter microphone: mono float samples from Qt Multimedia's audio
// source (PulseAudio here), their level, and the clean-up chain: echo
// cancel, voice clarity, a smoothed noise gate and a soft-clipping drive.
// MicCaptureIODevice is the write-only device the audio source pushes into;
// it runs the chain on every block.
//
// Threads: the capture, its device and its audio source belong to the
// thread that calls start (the GUI thread); the source pushes there, so
// audioReady and levelChanged are emitted on that thread. The stages are
// not owned and must outlive the capture.

#include <QAudioFormat>
#include <QByteArray>
#include <QElapsedTimer>
#include <QIODevice>
#include <QObject>
#include <QPointer>

class QAudioSource;

namespace velmarinth {

class EchoCanceller;
class VoiceClarity;

class MicCaptureIODevice : public QIODevice {
    Q_OBJECT
public:
    explicit MicCaptureIODevice(QObject *parent = nullptr);

    // Block RMS at or above which the gate opens.
    float gateThreshold() const { return m_gateThreshold; }
    // Input gain of the soft clipper; 1.0 skips it.
    float drive() const { return m_drive; }
    void setDrive(float drive) { m_drive = drive; }
    float gateGain() const { return m_gateGain; }

    void setVoiceClarity(VoiceClarity *stage) { m_clarity = stage; }
    void setEchoCanceller(EchoCanceller *stage) { m_echo = stage; }

signals:
    void audioReady(const QByteArray &pcmFloat32);
    void levelChanged(float level);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 length) override;

private:
    float m_gateThreshold = 0.005f;
    float m_drive = 2.0f;
    VoiceClarity *m_clarity = nullptr;
    EchoCanceller *m_echo = nullptr;
    float m_gateGain = 0.0f;
};

class MicCapture : public QObject {
    Q_OBJECT
public:
    explicit MicCapture(QObject *parent = nullptr);
    ~MicCapture() override;

    void setEchoCanceller(EchoCanceller *stage);
    void setVoiceClarity(VoiceClarity *stage);

    // Empty id: the system's default input. True when capture runs; false
    // when it failed (micError tells the user) or waits for permission.
    bool start(const QByteArray &deviceId);
    void stop();
    bool isRunning() const { return m_running; }
    // The format the source delivers in while running.
    QAudioFormat format() const { return m_format; }

signals:
    void audioReady(const QByteArray &pcmFloat32);
    void levelChanged(float level);
    void micError(const QString &message);

private:
    QAudioSource *m_source = nullptr;
    MicCaptureIODevice *m_device = nullptr;
    QElapsedTimer m_elapsed;
    bool m_running = false;
    EchoCanceller *m_echo = nullptr;
    VoiceClarity *m_clarity = nullptr;
    QAudioFormat m_format;
};

} // namespace velmarinth
