#include "recording/capture/InputCapture.h"

#include "foundation/WorkerThread.h"
#include "platform/input/RawPointerInput.h"
#include "recording/capture/WindowUtilities.h"
#include "recording/edit/PauseLedger.h"
#include "recording/edit/SessionFile.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QScreen>

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>

Q_LOGGING_CATEGORY(lcInput, "velmarinth.recording.input")

namespace velmarinth::recording {
namespace {

constexpr qint64 kMoveThinningMs = 33;
constexpr qsizetype kReservedEvents = 108000;

// Compact JSON, numbers in their shortest exact form (as QJsonDocument
// writes them), built straight into one buffer: an hour of events is
// written without a document of 100,000 objects.
class JsonText {
public:
    explicit JsonText(qsizetype reserve) { m_text.reserve(reserve); }

    void raw(const char *text) { m_text.append(text); }
    void number(double value)
    {
        if (!std::isfinite(value)) {
            m_text.append("null"); // what QJsonDocument writes for them
            return;
        }
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        m_text.append(buffer, end - buffer);
    }
    void integer(qint64 value)
    {
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        m_text.append(buffer, end - buffer);
    }
    QByteArray take() { return std::move(m_text); }

private:
    QByteArray m_text;
};

// Keys in the order QJsonDocument sorts them, so a reader sees the same text
// either writer would give.
template <typename Events, typename WriteTime>
QByteArray clicksJson(const ClicksGeometry &geometry, const Events &events, WriteTime writeTime)
{
    JsonText json(256 + events.size() * 48);
    json.raw("{\"events\":[");
    bool first = true;
    for (const auto &event : events) {
        json.raw(first ? "{\"t\":" : ",{\"t\":");
        first = false;
        writeTime(json, event);
        json.raw(",\"type\":");
        json.integer(event.type);
        json.raw(",\"x\":");
        json.number(event.x);
        json.raw(",\"y\":");
        json.number(event.y);
        json.raw("}");
    }
    json.raw("],\"geometry\":{\"originXpts\":");
    json.number(geometry.originXpts);
    json.raw(",\"originYpts\":");
    json.number(geometry.originYpts);
    json.raw(",\"pxPerPt\":");
    json.number(geometry.pxPerPt);
    json.raw(",\"videoH\":");
    json.integer(geometry.videoH);
    json.raw(",\"videoW\":");
    json.integer(geometry.videoW);
    json.raw("},\"t0_basis\":\"recording_start\",\"version\":1}");
    return json.take();
}

} // namespace

// Everything the reading thread touches, shared with its body so it stays
// valid if the thread ever had to be abandoned (a server that stopped
// answering a pointer query).
struct InputCapture::Impl {
    MonotonicClock clock;
    std::atomic<bool> clockValid{false};
    std::atomic<qint64> clockOrigin{0};

    // Fixed at start, before the thread runs.
    ClicksGeometry geometry;
    double devicePixelRatio = 1.0;
    qint64 lastEventTime = -1000; // the reading thread's after start

    PauseLedger pauses; // its own lock; taken after the event lock
    mutable std::mutex eventMutex;
    QList<InputEvent> events;
    int clicks = 0;

    std::atomic<qint64> rawEvents{0};
    std::atomic<qint64> pointerQueries{0};
    platform::input::RawPointerInput input; // wake() from any thread

    qint64 elapsed() const { return clockValid.load() ? clock() - clockOrigin.load() : 0; }
    void read(const std::atomic<bool> &stopRequested);
    void handle(const platform::input::RawPointerEvent &event);
};

namespace {

// The capture whose events count: the last one started (one pointer feeds
// one take).
std::atomic<const void *> g_active{nullptr};

} // namespace

void InputCapture::Impl::read(const std::atomic<bool> &stopRequested)
{
    platform::input::RawPointerEvent event;
    while (!stopRequested.load()) {
        // Empty the queue first: a pointer query may have queued events
        // that the socket no longer signals.
        while (!stopRequested.load() && input.nextEvent(&event))
            handle(event);
        if (stopRequested.load())
            break;
        if (!input.wait(-1)) {
            qCWarning(lcInput) << "pointer input ended: the X connection was lost";
            break;
        }
    }
}

void InputCapture::Impl::handle(const platform::input::RawPointerEvent &event)
{
    // Counted once the event is fully handled (kept or dropped), so whoever
    // waits on the count sees the event's outcome too.
    struct CountOnExit {
        std::atomic<qint64> &count;
        ~CountOnExit() { count.fetch_add(1, std::memory_order_release); }
    } counted{rawEvents};
    if (g_active.load() != static_cast<const void *>(this))
        return;
    int type = 0;
    if (event.kind == platform::input::RawPointerEvent::Kind::ButtonPress) {
        if (event.button == 1)
            type = 1;
        else if (event.button == 3)
            type = 2;
        else
            return; // middle, wheel and extra buttons
    }
    const qint64 e = elapsed();
    const qint64 t = e - pauses.pausedBefore(e) + pauses.pausedBefore(0);
    // Raw motion comes at the device's rate: thin before asking the server
    // where the pointer is, so a move that would be dropped costs no round
    // trip. (Only this thread changes lastEventTime while it runs.)
    if (type == 0 && t - lastEventTime < kMoveThinningMs)
        return;
    platform::input::PointerPosition position;
    pointerQueries.fetch_add(1, std::memory_order_relaxed);
    if (!input.queryPointer(&position))
        return;
    // Over one of the program's own windows (toolbar, bubbles, main window):
    // not part of what is being recorded.
    if (position.topLevel != 0 && ownWindowSet().containsFrame(position.topLevel))
        return;
    const InputEvent recorded{t, type, position.rootX / devicePixelRatio, position.rootY / devicePixelRatio};
    std::lock_guard lock(eventMutex);
    if (pauses.isPaused())
        return;
    if (type != 0)
        ++clicks;
    else if (t - lastEventTime < kMoveThinningMs)
        return;
    lastEventTime = t;
    events.append(recorded);
}

InputCapture::InputCapture(MonotonicClock clock)
    : m_impl(std::make_shared<Impl>())
{
    m_impl->clock = clock ? std::move(clock) : steadyClock();
}

InputCapture::~InputCapture()
{
    stop();
}

void InputCapture::start(double originX, double originY, double pxPerPt, int videoW, int videoH)
{
    if (m_thread && m_thread->isRunning())
        return;
    Impl &impl = *m_impl;
    impl.geometry = {originX, originY, pxPerPt, videoW, videoH};
    impl.lastEventTime = -1000;
    {
        std::lock_guard lock(impl.eventMutex);
        impl.pauses.clear();
        impl.events.clear();
        impl.events.reserve(kReservedEvents);
        impl.clicks = 0;
    }
    impl.devicePixelRatio = 1.0;
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (app && QGuiApplication::primaryScreen() && QGuiApplication::primaryScreen()->devicePixelRatio() > 0.0)
        impl.devicePixelRatio = QGuiApplication::primaryScreen()->devicePixelRatio();
    impl.clockOrigin.store(impl.clock());
    impl.clockValid.store(true);

    // Screen points come from Qt's screens and own windows from Qt's
    // windows: both only mean X11 pixels on Qt's xcb platform.
    QString reason;
    bool opened = false;
    if (!app)
        reason = QStringLiteral("no GUI application");
    else if (QGuiApplication::platformName() != QLatin1String("xcb"))
        reason = QStringLiteral("the Qt platform is \"%1\", not X11").arg(QGuiApplication::platformName());
    else
        opened = impl.input.open({}, &reason);
    if (!opened) {
        qCWarning(lcInput).noquote() << QStringLiteral("XInput2 raw events unavailable (%1) -- cursor/click effects and "
                                                       "auto-zoom will be unavailable.")
                                            .arg(reason);
        return;
    }
    trackOwnWindows();
    g_active.store(static_cast<const void *>(m_impl.get()));
    m_thread = std::make_unique<WorkerThread>(QStringLiteral("input-capture"));
    std::shared_ptr<Impl> shared = m_impl;
    m_thread->setWakeHook([shared] { shared->input.wake(); });
    m_thread->start([shared](const std::atomic<bool> &stopRequested) { shared->read(stopRequested); });
    qCInfo(lcInput).noquote() << QStringLiteral("input capture started; origin=(%1,%2) pxPerPt=%3 video=%4x%5 dpr=%6")
                                     .arg(originX)
                                     .arg(originY)
                                     .arg(pxPerPt)
                                     .arg(videoW)
                                     .arg(videoH)
                                     .arg(impl.devicePixelRatio);
}

void InputCapture::stop()
{
    const void *self = m_impl.get();
    g_active.compare_exchange_strong(self, nullptr);
    if (!m_thread)
        return;
    // A thread that did not end keeps its connection (it may still be
    // inside a request on it); otherwise the connection closes here.
    if (m_thread->stop())
        m_impl->input.close();
    m_thread.reset();
    qCInfo(lcInput).noquote() << QStringLiteral("input capture stopped; events=%1 clicks=%2")
                                     .arg(events().size())
                                     .arg(clickCount());
}

void InputCapture::setPaused(bool paused)
{
    const qint64 e = m_impl->elapsed();
    if (paused)
        m_impl->pauses.beginPause(e);
    else
        m_impl->pauses.endPause(e);
}

bool InputCapture::writeJson(const QString &path)
{
    QList<InputEvent> events;
    int clicks = 0;
    {
        std::lock_guard lock(m_impl->eventMutex);
        events = m_impl->events;
        clicks = m_impl->clicks;
    }
    const QByteArray text = desktopClicksJson(m_impl->geometry, events);
    QString error;
    if (!writeJsonTextFile(path, text, &error)) {
        qCWarning(lcInput).noquote() << "Could not write" << path << ":" << error;
        return false;
    }
    qCInfo(lcInput).noquote() << "Wrote" << path << "events=" << events.size() << "clicks=" << clicks;
    return true;
}

bool InputCapture::isRunning() const
{
    return m_thread && m_thread->isRunning();
}

QList<InputEvent> InputCapture::events() const
{
    std::lock_guard lock(m_impl->eventMutex);
    return m_impl->events;
}

int InputCapture::clickCount() const
{
    std::lock_guard lock(m_impl->eventMutex);
    return m_impl->clicks;
}

InputCapture::Counters InputCapture::counters() const
{
    return {m_impl->rawEvents.load(std::memory_order_acquire), m_impl->pointerQueries.load()};
}

QByteArray desktopClicksJson(const ClicksGeometry &geometry, const QList<InputEvent> &events)
{
    return clicksJson(geometry, events, [](JsonText &json, const InputEvent &event) { json.integer(event.t); });
}

bool writeMirrorClicksJson(const QString &path, const QList<MirrorTap> &taps, QSize canvas, const QRectF &content,
                           QString *errorText)
{
    struct Event {
        double t;
        int type;
        double x;
        double y;
    };
    const QRectF area = content.isEmpty() ? QRectF(0, 0, canvas.width(), canvas.height()) : content;
    QList<Event> events;
    events.reserve(taps.size());
    for (const MirrorTap &tap : taps)
        events.append({tap.t, 1, area.width() * tap.x + area.left(), area.height() * tap.y + area.top()});
    const ClicksGeometry geometry{0.0, 0.0, 1.0, canvas.width(), canvas.height()};
    const QByteArray text =
        clicksJson(geometry, events, [](JsonText &json, const Event &event) { json.number(event.t); });
    return writeJsonTextFile(path, text, errorText);
}

} // namespace velmarinth::recording
