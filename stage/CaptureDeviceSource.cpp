#include "stage/CaptureDeviceSource.h"

#include "foundation/ThreadHandOff.h"
#include "foundation/WorkerThread.h"
#include "platform/pulse/PulseSources.h"

#include <QAudioDevice>
#include <QCameraDevice>
#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QLoggingCategory>
#include <QMediaDevices>
#include <QSignalBlocker>

#include <algorithm>
#include <atomic>
#include <memory>

namespace velmarinth {

namespace {

Q_LOGGING_CATEGORY(lcDevices, "velmarinth.devices")

QByteArray currentId(const QComboBox *combo)
{
    if (!combo || combo->currentIndex() < 0)
        return {};
    return combo->currentData().toByteArray();
}

// What a list offers, for the log: each name quoted and escaped (device
// names come from drivers and the sound server).
QString listedNames(const QComboBox *combo)
{
    QString names;
    {
        QDebug out(&names); // writes into `names` as it goes out of scope
        out.nospace();
        for (int i = 0; combo && i < combo->count(); ++i) {
            if (i > 0)
                out.noquote() << ", ";
            out.quote() << combo->itemText(i);
        }
    }
    return names;
}

// The one thread every page's reads run on. One thread, not a pool: reads
// never overlap (Qt Multimedia's device lists are not guarded against two
// first queries at once), and the device monitor GStreamer starts on the
// first camera query watches its bus from this thread's own event loop for
// as long as the process reads devices.
struct DeviceReader {
    WorkerThread thread {QStringLiteral("capture-devices")};
    QObject *context = nullptr; // lives on `thread`
    // Set before the thread is stopped: a read that outlives the stop bound
    // must not post to an application object that is going away.
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

DeviceReader *g_reader = nullptr; // GUI thread only

void stopDeviceReader()
{
    if (!g_reader)
        return;
    g_reader->closed->store(true);
    g_reader->context->deleteLater(); // deleted as the thread's loop ends
    g_reader->thread.stop();
    delete g_reader;
    g_reader = nullptr;
}

DeviceReader *deviceReader()
{
    if (!g_reader) {
        g_reader = new DeviceReader;
        g_reader->context = new QObject;
        g_reader->context->moveToThread(g_reader->thread.thread());
        g_reader->thread.startEventLoop();
        // Runs as the application object goes, before Qt's own teardown.
        qAddPostRoutine(stopDeviceReader);
    }
    return g_reader;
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

void fillCaptureDeviceLists(QComboBox *cameraCombo, QComboBox *micCombo, const CaptureDeviceLists &lists)
{
    if (cameraCombo) {
        const QByteArray remembered = currentId(cameraCombo);
        cameraCombo->blockSignals(true);
        cameraCombo->clear();
        const QList<CaptureDevice> &cameras = lists.cameras;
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
        const QList<CaptureDevice> &microphones = lists.microphones;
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

CaptureDeviceLoader::CaptureDeviceLoader(QComboBox *cameraCombo, QComboBox *micCombo, QObject *parent)
    : QObject(parent)
    , m_cameraCombo(cameraCombo)
    , m_micCombo(micCombo)
{
}

void CaptureDeviceLoader::showLoading(QComboBox *combo)
{
    if (!combo)
        return;
    // The placeholders it replaces carry no device either: nothing to say.
    const QSignalBlocker quiet(combo);
    combo->clear();
    combo->addItem(loadingText(), QByteArray());
}

void CaptureDeviceLoader::load()
{
    // A refill leaves the lists as they are until the new ones arrive, so
    // the choice stays readable (and changeable) meanwhile.
    if (!m_everFilled) {
        showLoading(m_cameraCombo);
        showLoading(m_micCombo);
    }
    m_loading = true;
    const quint64 read = ++m_lastRead;
    DeviceReader *reader = deviceReader();
    QPointer<CaptureDeviceLoader> self(this);
    QObject *app = QCoreApplication::instance();
    handoff::postTo(reader->context, [source = m_source, read, self, app, closed = reader->closed] {
        CaptureDeviceLists lists;
        if (source.cameras)
            lists.cameras = source.cameras();
        if (source.microphones)
            lists.microphones = source.microphones();
        if (closed->load())
            return;
        // Back through the application object, which outlives every page:
        // the page may be gone by the time the lists arrive.
        handoff::postTo(app, [self, read, lists = std::move(lists)] {
            if (!self || read != self->m_lastRead)
                return; // the page went, or a newer read is out
            self->m_loading = false;
            self->m_everFilled = true;
            fillCaptureDeviceLists(self->m_cameraCombo, self->m_micCombo, lists);
            const QString page = self->parent() ? self->parent()->objectName() : QString();
            if (self->m_cameraCombo)
                qCInfo(lcDevices).noquote() << "Camera list (" + page + "):" << listedNames(self->m_cameraCombo);
            if (self->m_micCombo)
                qCInfo(lcDevices).noquote() << "Microphone list (" + page + "):" << listedNames(self->m_micCombo);
            emit self->filled();
        });
    });
}

} // namespace velmarinth
