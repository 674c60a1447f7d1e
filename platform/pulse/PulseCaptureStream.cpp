/*
 * Records one PulseAudio source on a main loop that the owning thread turns by hand, so callbacks
 * run inside open() and read() and not on a thread of their own. Opening passes three waits under
 * one deadline: context ready, source described, stream ready. Reading then hands out pointers
 * into PulseAudio's own buffer, which stay held until the fragment is dropped, at the latest by
 * the next read or by closing. The wake flag is set once and not cleared here, whereas context and
 * stream can be torn down and built again on the same loop.
 */
#include "platform/pulse/PulseCaptureStream.h"

#include "platform/pulse/PulseSourceQuery_p.h"
#include "platform/pulse/PulseSources.h"

#include <pulse/pulseaudio.h>

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <ctime>

namespace velmarinth::platform::pulse {

qint64 monotonicNs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast comes before the multiplication so the product is 64 bits wide: 5 s and 7 ns give
    // 5000000007, more than 32 bits hold.
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct PulseCaptureStream::State {
    pa_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    pa_stream *stream = nullptr;
    // Written by wake() on any thread while the owner polls it in open(), hence atomic.
    std::atomic<bool> woken{false};
    pa_sample_spec spec{};
    QString device;
    bool isMonitor = false;
    // True while a peeked fragment is held. Each successful peek with bytes needs exactly one
    // pa_stream_drop, and this flag keeps that pairing across read(), drop() and close().
    bool peeked = false;
    QString error;

    // One pass of the loop: waits up to timeoutMs for anything to happen.
    bool iterate(int timeoutMs)
    {
        // PulseAudio counts in microseconds here, with -1 for no limit: 10 ms becomes 10000.
        if (pa_mainloop_prepare(loop, timeoutMs < 0 ? -1 : timeoutMs * 1000) < 0)
            return false;
        if (pa_mainloop_poll(loop) < 0)
            return false;
        return pa_mainloop_dispatch(loop) >= 0;
    }

    QString contextError() const
    {
        // Without a context there is no error number to ask for, so the text falls back to a
        // refused connection.
        return QString::fromUtf8(pa_strerror(context ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED));
    }
};

PulseCaptureStream::PulseCaptureStream()
    : m_state(std::make_unique<State>())
{
    // The loop lives as long as this object, so wake() always has one to
    // interrupt.
    m_state->loop = pa_mainloop_new();
}

PulseCaptureStream::~PulseCaptureStream()
{
    // The context was made from this loop's API, so it has to go before the loop is freed.
    close();
    if (m_state->loop)
        pa_mainloop_free(m_state->loop);
}

bool PulseCaptureStream::open(const CaptureOptions &options, bool refuseMonitor, QString *error)
{
    close();
    State &s = *m_state;
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        // The caller built the reason before this runs, while the context and device name it
        // quotes were still there.
        close();
        return false;
    };
    if (!s.loop)
        return fail(QStringLiteral("no PulseAudio main loop"));
    // These limits also keep the narrowing to uint32_t and uint8_t in the sample spec lossless.
    if (options.rate <= 0 || options.rate > int(PA_RATE_MAX) || options.channels <= 0
        || options.channels > int(PA_CHANNELS_MAX))
        return fail(QStringLiteral("unsupported format (%1 Hz, %2 channels)").arg(options.rate).arg(options.channels));
    const qint64 deadline = monotonicNs() + qint64(options.openTimeoutMs) * 1000000;
    // Clamped at zero because iterate() takes a negative timeout as no limit. Less than a whole
    // millisecond left counts as none.
    auto timeLeftMs = [&] { return int(std::max<qint64>(0, (deadline - monotonicNs()) / 1000000)); };

    s.context = pa_context_new(pa_mainloop_get_api(s.loop), "Velmarinth");
    if (!s.context)
        return fail(QStringLiteral("no PulseAudio context"));
    // Recording starts nothing: without a running server there is nothing to
    // record from.
    if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail(QStringLiteral("cannot connect to PulseAudio: %1").arg(s.contextError()));
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(s.context);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state))
            return fail(QStringLiteral("cannot connect to PulseAudio: %1").arg(s.contextError()));
        // An interrupted wait comes back round to this test, which is how wake() ends a connection
        // attempt.
        if (s.woken.load())
            return fail(QStringLiteral("stopped while connecting to PulseAudio"));
        if (timeLeftMs() <= 0)
            return fail(QStringLiteral("PulseAudio did not answer within %1 ms").arg(options.openTimeoutMs));
        if (!s.iterate(timeLeftMs()))
            return fail(QStringLiteral("the PulseAudio main loop failed"));
    }

    // Which device the default names stand for now: the stream is then
    // bound to that device, and the monitor check sees what it records.
    const char *wanted = options.device == CaptureDevice::DefaultSinkMonitor ? "@DEFAULT_MONITOR@" : "@DEFAULT_SOURCE@";
    detail::SourceQuery query;
    pa_operation *operation = pa_context_get_source_info_by_name(s.context, wanted, &detail::onSourceInfo, &query);
    if (!operation)
        return fail(QStringLiteral("cannot ask PulseAudio for %1: %2").arg(QLatin1String(wanted), s.contextError()));
    while (!query.done) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(s.context)) || s.woken.load() || timeLeftMs() <= 0
            || !s.iterate(timeLeftMs())) {
            // Cancelling keeps the callback from writing into query later; query lives on this
            // stack frame and is gone after the return.
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
            return fail(s.woken.load() ? QStringLiteral("stopped while asking PulseAudio for the device")
                                       : QStringLiteral("PulseAudio did not describe %1").arg(QLatin1String(wanted)));
        }
    }
    pa_operation_unref(operation);
    // The end marker also arrives when the lookup failed, so done without found means no such
    // source.
    if (!query.found) {
        return fail(options.device == CaptureDevice::DefaultSinkMonitor
                        ? QStringLiteral("PulseAudio has no default output to record")
                        : QStringLiteral("PulseAudio has no default input"));
    }
    // Tested before a stream exists, so a refused monitor is not recorded even for one fragment.
    if (refuseMonitor) {
        const QString notAMicrophone = notAMicrophoneReason(query.source);
        if (!notAMicrophone.isEmpty())
            return fail(QStringLiteral("the default input is no microphone: ") + notAMicrophone);
    }
    s.device = query.source.name;
    s.isMonitor = query.source.isMonitor;

    s.spec.format = PA_SAMPLE_FLOAT32LE;
    s.spec.rate = uint32_t(options.rate);
    s.spec.channels = uint8_t(options.channels);
    const QByteArray streamName = (options.streamName.isEmpty() ? QStringLiteral("Capture") : options.streamName).toUtf8();
    s.stream = pa_stream_new(s.context, streamName.constData(), &s.spec, nullptr);
    if (!s.stream)
        return fail(QStringLiteral("PulseAudio refused the stream: %1").arg(s.contextError()));
    pa_buffer_attr attr;
    // All ones leaves a size to the server. The three fields after this one matter for playback
    // only.
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    // The fragment length sets how often data arrives. At 48000 Hz, 2 channels and 10 ms that is
    // 480 frames of 8 bytes, so 3840 bytes; a length below 1 ms is raised to 1.
    attr.fragsize = uint32_t(pa_usec_to_bytes(pa_usec_t(std::max(1, options.fragmentMs)) * 1000, &s.spec));
    // Without the server's timing there is no capture time; a device that
    // goes away ends the stream instead of moving it to another device
    // (which could be the speakers' monitor for a microphone).
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE
                                         | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
    const QByteArray device = s.device.toUtf8();
    if (pa_stream_connect_record(s.stream, device.constData(), &attr, flags) < 0)
        return fail(QStringLiteral("PulseAudio refused to record %1: %2").arg(s.device, s.contextError()));
    // Shares the deadline with the two waits before, so a slow connection leaves less time for the
    // stream to start.
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(s.stream);
        if (state == PA_STREAM_READY)
            break;
        if (!PA_STREAM_IS_GOOD(state))
            return fail(QStringLiteral("PulseAudio refused to record %1: %2").arg(s.device, s.contextError()));
        if (s.woken.load())
            return fail(QStringLiteral("stopped while starting to record %1").arg(s.device));
        if (timeLeftMs() <= 0)
            return fail(QStringLiteral("%1 did not start within %2 ms").arg(s.device).arg(options.openTimeoutMs));
        if (!s.iterate(timeLeftMs()))
            return fail(QStringLiteral("the PulseAudio main loop failed"));
    }
    // close() keeps the text so that errorText() still answers after a failure; a new recording
    // starts without it.
    s.error.clear();
    return true;
}

// Takes things down in reverse order of building: held fragment, stream, context. The pointers are
// nulled, so calling it again or on a half-opened stream does nothing more. The loop stays for the
// next open().
void PulseCaptureStream::close()
{
    State &s = *m_state;
    if (s.stream) {
        if (s.peeked)
            pa_stream_drop(s.stream);
        s.peeked = false;
        pa_stream_disconnect(s.stream);
        pa_stream_unref(s.stream);
        s.stream = nullptr;
    }
    if (s.context) {
        pa_context_disconnect(s.context);
        pa_context_unref(s.context);
        s.context = nullptr;
    }
    s.device.clear();
    s.isMonitor = false;
}

QString PulseCaptureStream::deviceName() const
{
    return m_state->device;
}

bool PulseCaptureStream::deviceIsMonitor() const
{
    return m_state->isMonitor;
}

QString PulseCaptureStream::errorText() const
{
    return m_state->error;
}

// Looks for buffered data, turns the loop at most once, then looks again. Whatever event ends that
// one turn ends the wait, so Idle can come well before timeoutMs has passed.
PulseCaptureStream::ReadStatus PulseCaptureStream::read(CaptureChunk *chunk, int timeoutMs)
{
    State &s = *m_state;
    if (!s.stream || !s.context) {
        s.error = QStringLiteral("the stream is not open");
        return ReadStatus::Failed;
    }
    // A chunk the caller did not drop is released here, so its data pointer is dead once read() is
    // called again.
    if (s.peeked) {
        pa_stream_drop(s.stream);
        s.peeked = false;
    }
    for (int pass = 0; pass < 2; ++pass) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(s.context)) || !PA_STREAM_IS_GOOD(pa_stream_get_state(s.stream))) {
            s.error = QStringLiteral("PulseAudio ended the recording of %1: %2").arg(s.device, s.contextError());
            return ReadStatus::Failed;
        }
        const size_t readable = pa_stream_readable_size(s.stream);
        // The value size_t(-1) reports an error and must not pass for a huge byte count.
        if (readable != size_t(-1) && readable > 0) {
            const void *data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s.stream, &data, &bytes) < 0) {
                s.error = QStringLiteral("reading %1 failed: %2").arg(s.device, s.contextError());
                return ReadStatus::Failed;
            }
            // Zero bytes means nothing was peeked, and then nothing may be dropped. A hole has a
            // null pointer but a byte count, so it is held and dropped like audio.
            if (bytes > 0) {
                s.peeked = true;
                chunk->data = data;
                chunk->bytes = qsizetype(bytes);
                chunk->readNs = monotonicNs();
                pa_usec_t usec = 0;
                int negative = 0;
                // Asked right after readNs is taken, so that readNs minus latencyNs gives the
                // capture time. The sign comes separately: 12000 microseconds become 12000000 ns,
                // or -12000000 with negative set.
                chunk->latencyKnown = pa_stream_get_latency(s.stream, &usec, &negative) == 0;
                chunk->latencyNs = chunk->latencyKnown ? (negative ? -qint64(usec) : qint64(usec)) * 1000 : 0;
                return ReadStatus::Data;
            }
        }
        if (pass == 0 && !s.iterate(timeoutMs)) {
            s.error = QStringLiteral("the PulseAudio main loop failed");
            return ReadStatus::Failed;
        }
    }
    return ReadStatus::Idle;
}

void PulseCaptureStream::drop()
{
    State &s = *m_state;
    // The flag makes a second call harmless, as it does a call after Idle.
    if (s.stream && s.peeked)
        pa_stream_drop(s.stream);
    s.peeked = false;
}

void PulseCaptureStream::wake()
{
    // The flag has to be set before the loop is woken; the other way round the owner could wake,
    // find it still false and go back to waiting.
    m_state->woken.store(true);
    if (m_state->loop)
        pa_mainloop_wakeup(m_state->loop);
}

} // namespace velmarinth::platform::pulse
