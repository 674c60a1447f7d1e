#include "stage/CaptureDeviceSource.h"

#include "platform/pulse/PulseSources.h"

#include <QAudioDevice>
#include <QCameraDevice>
#include <QComboBox>
#include <QLoggingCategory>
#include <QMediaDevices>

#include <algorithm>

namespace velmarinth {

namespace {

Q_LOGGING_CATEGORY(lcDevices, "velmarinth.devices")

QByteArray currentId(const QComboBox *combo)
{
    if (!combo || combo->currentIndex() < 0)
        return {};
    return combo->currentData().toByteArray();
}

} // namespace

CaptureDeviceSource CaptureDeviceSource::system()
{
    CaptureDeviceSource source;
    source.cameras = [] {
        QList<CaptureDevice> list;
        const QList<QCameraDevice> cameras = QMediaDevices::videoInputs();
        qCDebug(lcDevices) << "[devices] QMediaDevices found" << cameras.size() << "camera(s)";
        for (const QCameraDevice &camera : cameras) {
            qCDebug(lcDevices) << "[devices]  - Qt:" << camera.description() << "id:" << camera.id();
            list.append({camera.id(), camera.description(), camera.isDefault()});
        }
        return list;
    };
    source.microphones = [] {
        QList<CaptureDevice> list;
        for (const QAudioDevice &input : QMediaDevices::audioInputs()) {
            // A sink's monitor carries what the desktop plays; offering it as
            // a microphone would put the system sound on the voice track.
            platform::pulse::SourceDescription description;
            if (platform::pulse::describeSource(QString::fromUtf8(input.id()), &description, nullptr, 1000)) {
                const QString why = platform::pulse::notAMicrophoneReason(description);
                if (!why.isEmpty()) {
                    qCDebug(lcDevices).noquote() << "[devices] not listed:" << why;
                    continue;
                }
            }
            list.append({input.id(), input.description(), input.isDefault()});
        }
        // The input a capture without a choice records is the sound
        // server's default source; Qt's own mark can lag behind it.
        platform::pulse::SourceDescription fallback;
        if (platform::pulse::describeSource(QStringLiteral("@DEFAULT_SOURCE@"), &fallback, nullptr, 1000)) {
            const QByteArray name = fallback.name.toUtf8();
            bool listed = false;
            for (const CaptureDevice &device : std::as_const(list))
                listed = listed || device.id == name;
            if (listed)
                for (CaptureDevice &device : list)
                    device.isDefault = device.id == name;
        }
        return list;
    };
    return source;
}

void fillCaptureDeviceLists(QComboBox *cameraCombo, QComboBox *micCombo, const CaptureDeviceSource &source)
{
    if (cameraCombo) {
        const QByteArray remembered = currentId(cameraCombo);
        cameraCombo->blockSignals(true);
        cameraCombo->clear();
        const QList<CaptureDevice> cameras = source.cameras ? source.cameras() : QList<CaptureDevice>();
        if (!cameras.isEmpty()) {
            int defaultIndex = 0;
            int rememberedIndex = -1;
            for (int i = 0; i < cameras.size(); ++i) {
                cameraCombo->addItem(cameras.at(i).description, cameras.at(i).id);
                if (cameras.at(i).isDefault)
                    defaultIndex = i;
                if (rememberedIndex < 0 && !remembered.isEmpty() && cameras.at(i).id == remembered)
                    rememberedIndex = i;
            }
            cameraCombo->setCurrentIndex(rememberedIndex >= 0 ? rememberedIndex : defaultIndex);
            cameraCombo->blockSignals(false);
        } else {
            // Signals on: the page reports that no camera can be used.
            cameraCombo->blockSignals(false);
            cameraCombo->addItem(QStringLiteral("No camera detected"), QByteArray());
        }
    }
    if (micCombo) {
        const QByteArray remembered = currentId(micCombo);
        micCombo->blockSignals(true);
        micCombo->clear();
        const QList<CaptureDevice> microphones = source.microphones ? source.microphones() : QList<CaptureDevice>();
        if (!microphones.isEmpty()) {
            // With nothing remembered, the system's default input: the one a
            // capture without a choice records.
            int defaultIndex = -1;
            int rememberedIndex = -1;
            for (int i = 0; i < microphones.size(); ++i) {
                micCombo->addItem(microphones.at(i).description, microphones.at(i).id);
                if (microphones.at(i).isDefault && defaultIndex < 0)
                    defaultIndex = i;
                if (rememberedIndex < 0 && !remembered.isEmpty() && microphones.at(i).id == remembered)
                    rememberedIndex = i;
            }
            micCombo->setCurrentIndex(rememberedIndex >= 0 ? rememberedIndex : std::max(defaultIndex, 0));
        } else {
            micCombo->addItem(QStringLiteral("No microphone detected"), QByteArray());
        }
        micCombo->blockSignals(false);
    }
}

} // namespace velmarinth
