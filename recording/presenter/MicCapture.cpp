/*
 * Opens an audio input, runs its sound through the clean-up chain and hands the result on as
 * signals. start settles permission, picks a device and format, then joins a QAudioSource to a
 * fresh MicCaptureIODevice; each block the source writes then lands in writeData, which works on a
 * copy and emits it. The capture keeps the stage pointers too, because a device lives only from
 * one start to the next stop. m_running is set last in start and cleared first in stop, which does
 * nothing without it.
 */
#include "recording/presenter/MicCapture.h"

#include "platform/permission/DevicePermission.h"
#include "platform/pulse/PulseSources.h"
#include "recording/presenter/EchoCanceller.h"
#include "recording/presenter/VoiceClarity.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QLoggingCategory>
#include <QMediaDevices>

#include <cmath>
#include <cstring>
#include <utility>

Q_LOGGING_CATEGORY(lcMic, "velmarinth.presenter.mic_capture")

namespace velmarinth {

namespace {

double blockRms(const float *samples, qint64 n)
{
    double sum = 0.0;
    for (qint64 i = 0; i < n; ++i)
        sum += double(samples[i]) * double(samples[i]);
    return std::sqrt(sum / double(n));
}

} // namespace

MicCaptureIODevice::MicCaptureIODevice(QObject *parent)
    : QIODevice(parent)
{
}

qint64 MicCaptureIODevice::readData(char *, qint64)
{
    return 0;
}

// Returns the full length so that the source counts the block as consumed; one too short for a
// single float is swallowed without a signal.
qint64 MicCaptureIODevice::writeData(const char *data, qint64 length)
{
    if (length <= 0 || length < qint64(sizeof(float)))
        return length;
    const qint64 n = length / qint64(sizeof(float));

    // The level is the microphone's own, before anything works on it. The
    // raw bytes may sit at any address: read them through a copy.
    QByteArray block(data, qsizetype(length));
    auto *samples = reinterpret_cast<float *>(block.data());
    // Three times the RMS, capped at 1: an RMS of 0.1 shows as 0.3, and from one third up the
    // level is full.
    emit levelChanged(float(std::min(3.0 * blockRms(samples, n), 1.0)));

    if (m_echo)
        m_echo->process(samples, int(n));
    if (m_clarity)
        m_clarity->process(samples, int(n));

    // The gate judges the block after the stages, so noise they removed no longer holds it open.
    // The decision is per block, but the gain moves per sample and carries over, so there is no
    // jump between blocks.
    const bool open = blockRms(samples, n) >= double(m_gateThreshold);
    const float target = open ? 1.0f : 0.0f;
    // Opening is fast and closing slow: from 0, ten samples at 0.15 bring the gain to about 0.80;
    // from 1, it takes about 1000 samples at 0.001 to fall to 0.37.
    const float coefficient = open ? 0.15f : 0.001f;
    for (qint64 i = 0; i < n; ++i) {
        m_gateGain += (target - m_gateGain) * coefficient;
        samples[i] *= m_gateGain;
    }
    // tanh keeps samples within -1 to 1 whatever the drive: at 2.0, a sample of 0.5 becomes about
    // 0.76 and a faint one nearly doubles.
    if (m_drive != 1.0f) {
        for (qint64 i = 0; i < n; ++i)
            samples[i] = std::tanh(samples[i] * m_drive);
    }
    emit audioReady(block);
    return length;
}

MicCapture::MicCapture(QObject *parent)
    : QObject(parent)
{
}

MicCapture::~MicCapture()
{
    stop();
}

void MicCapture::setEchoCanceller(EchoCanceller *stage)
{
    m_echo = stage;
    if (m_device)
        m_device->setEchoCanceller(stage);
}

void MicCapture::setVoiceClarity(VoiceClarity *stage)
{
    m_clarity = stage;
    if (m_device)
        m_device->setVoiceClarity(stage);
}

bool MicCapture::start(const QByteArray &deviceId)
{
    stop();

    using platform::DeviceAccess;
    using platform::PermissionStatus;
    switch (platform::devicePermission(DeviceAccess::Microphone)) {
    case PermissionStatus::Undetermined:
        qCInfo(lcMic) << "Requesting microphone permission...";
        // A grant runs start again from the top with the same id, so success then shows in
        // isRunning, not in the false returned here.
        platform::requestDevicePermission(DeviceAccess::Microphone, this, [this, deviceId](PermissionStatus answer) {
            if (answer == PermissionStatus::Granted) {
                qCInfo(lcMic) << "Microphone permission granted";
                start(deviceId);
            } else {
                qCWarning(lcMic) << "Microphone permission denied";
                emit micError(tr("Microphone permission denied. Check that your user may use the sound devices "
                                 "(the desktop's sound or privacy settings)."));
            }
        });
        return false;
    case PermissionStatus::Denied:
        qCWarning(lcMic) << "Microphone permission previously denied";
        emit micError(tr("Microphone access denied. Check that your user may use the sound devices "
                         "(the desktop's sound or privacy settings) to grant access to Velmarinth."));
        return false;
    case PermissionStatus::Granted:
        break;
    }

    const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
    auto inputWithId = [&inputs](const QByteArray &id) {
        for (const QAudioDevice &input : inputs) {
            if (input.id() == id)
                return input;
        }
        return QAudioDevice();
    };
    QAudioDevice device = deviceId.isEmpty() ? QAudioDevice() : inputWithId(deviceId);
    // Also reached when the id asked for is not listed: the default input stands in for it.
    if (device.isNull()) {
        // The system's default input is the server's default source. Qt's
        // PulseAudio backend lists no monitors and does not mark the
        // server's default, so ask the server which source it is. A system
        // without a microphone names a sink's monitor there: recording it
        // would put the desktop's sound on the voice.
        platform::pulse::SourceDescription source;
        bool monitor = false;
        if (platform::pulse::describeSource(QStringLiteral("@DEFAULT_SOURCE@"), &source)) {
            const QString why = platform::pulse::notAMicrophoneReason(source);
            monitor = !why.isEmpty();
            if (monitor)
                qCWarning(lcMic) << "Default audio input is no microphone:" << why;
            else
                device = inputWithId(source.name.toUtf8());
        }
        // Qt's own default serves when the server gives no answer or names a source Qt doesn't
        // list, but not after a monitor was found: device then stays null and start fails below.
        if (device.isNull() && !monitor)
            device = QMediaDevices::defaultAudioInput();
    }
    if (device.isNull()) {
        qCWarning(lcMic) << "No audio input device available";
        emit micError(tr("No microphone found on this device."));
        return false;
    }

    QAudioFormat format;
    format.setSampleRate(44100);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Float);
    if (!device.isFormatSupported(format)) {
        qCWarning(lcMic) << "Requested format not supported by" << device.description() << "— trying default format";
        // writeData reads the bytes as mono floats, so those two are forced whatever the device
        // prefers; its sample rate is kept.
        format = device.preferredFormat();
        format.setSampleFormat(QAudioFormat::Float);
        format.setChannelCount(1);
    }

    m_device = new MicCaptureIODevice(this);
    // The device must be open and hold its stages before the source starts, or the first blocks
    // would be refused or pass uncleaned.
    m_device->open(QIODevice::WriteOnly);
    m_device->setEchoCanceller(m_echo);
    m_device->setVoiceClarity(m_clarity);
    connect(m_device, &MicCaptureIODevice::audioReady, this, &MicCapture::audioReady);
    connect(m_device, &MicCaptureIODevice::levelChanged, this, &MicCapture::levelChanged);

    m_source = new QAudioSource(device, format, this);
    // In bytes: 26460 / 4 is 6615 mono floats, 150 ms at 44100 Hz.
    m_source->setBufferSize(26460);
    m_source->start(m_device);
    if (m_source->error() != QAudio::NoError) {
        const int code = int(m_source->error());
        qCWarning(lcMic) << "Failed to start audio source:" << code;
        emit micError(tr("Could not start microphone: error %1").arg(code));
        // m_running is still false here, so stop would clean up nothing; the source goes before
        // the device it writes into.
        delete m_source;
        m_source = nullptr;
        m_device->close();
        delete m_device;
        m_device = nullptr;
        return false;
    }
    m_format = format;
    m_elapsed.start();
    m_running = true;
    qCInfo(lcMic) << "Mic capture started:" << device.description() << format.sampleRate() << "Hz"
                  << format.channelCount() << "ch" << "float32";
    return true;
}

void MicCapture::stop()
{
    if (!m_running)
        return;
    // The capture is idle before the source goes: deleting a Qt audio source
    // runs pending events, and one of them may stop or start this capture
    // again. It must find nothing to stop twice, and what it starts stays.
    m_running = false;
    QAudioSource *source = std::exchange(m_source, nullptr);
    MicCaptureIODevice *device = std::exchange(m_device, nullptr);
    // Read before the deletion below, since a start run from there restarts m_elapsed.
    const double seconds = double(m_elapsed.elapsed()) / 1000.0;
    source->stop();
    delete source;
    device->close();
    delete device;
    qCInfo(lcMic) << "Mic capture stopped after" << seconds << "seconds";
}

} // namespace velmarinth
