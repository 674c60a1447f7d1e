/*
 * Asks the PulseAudio server about one source over a connection made just for that question, and
 * turns a source's monitor flag into the reason it cannot serve as a microphone. The query blocks
 * its caller: it turns a private main loop until the context is ready, then until the callback
 * reports the end of the answer, both against one deadline. The first failure is kept as text, and
 * one common exit releases context and loop before the outcome is reported.
 */
#include "platform/pulse/PulseSources.h"

#include "platform/pulse/PulseCaptureStream.h"
#include "platform/pulse/PulseSourceQuery_p.h"

#include <QByteArray>

#include <algorithm>

namespace velmarinth::platform::pulse {

QString notAMicrophoneReason(const SourceDescription &source)
{
    if (!source.isMonitor)
        return {};
    // Both texts go in through a single arg() call, so a source name that itself contains %2 is
    // left as it is.
    return QStringLiteral("the input %1 is the monitor of the output %2, not a microphone")
        .arg(source.name, source.monitorOf.isEmpty() ? QStringLiteral("(unknown)") : source.monitorOf);
}

bool describeSource(const QString &source, SourceDescription *description, QString *error, int timeoutMs)
{
    pa_mainloop *loop = pa_mainloop_new();
    pa_context *context = loop ? pa_context_new(pa_mainloop_get_api(loop), "Velmarinth") : nullptr;
    const qint64 deadline = monotonicNs() + qint64(std::max(0, timeoutMs)) * 1000000;
    // Never negative, since the loop would take that as no limit. A timeout of 2000 ms starts at
    // 2000000 microseconds.
    auto timeLeftUs = [&] { return int(std::max<qint64>(0, (deadline - monotonicNs()) / 1000)); };
    auto iterate = [&] {
        return pa_mainloop_prepare(loop, timeLeftUs()) >= 0 && pa_mainloop_poll(loop) >= 0
            && pa_mainloop_dispatch(loop) >= 0;
    };
    auto contextError = [&] {
        return QString::fromUtf8(pa_strerror(context ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED));
    };
    // Stays empty as long as nothing has failed; the later steps and the result depend on that.
    QString why;
    detail::SourceQuery query;
    if (!context) {
        why = QStringLiteral("no PulseAudio context");
    } else if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        why = QStringLiteral("cannot connect to PulseAudio: %1").arg(contextError());
    } else {
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                why = QStringLiteral("cannot connect to PulseAudio: %1").arg(contextError());
                break;
            }
            if (timeLeftUs() <= 0 || !iterate()) {
                why = QStringLiteral("PulseAudio did not answer within %1 ms").arg(timeoutMs);
                break;
            }
        }
        if (why.isEmpty()) {
            const QByteArray name = source.toUtf8();
            pa_operation *operation =
                pa_context_get_source_info_by_name(context, name.constData(), &detail::onSourceInfo, &query);
            if (!operation) {
                why = QStringLiteral("cannot ask PulseAudio for %1: %2").arg(source, contextError());
            } else {
                while (!query.done) {
                    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || timeLeftUs() <= 0 || !iterate()) {
                        // The callback holds a pointer to query on this stack, so it must not run
                        // after the wait is given up. The reference itself is released below on
                        // both ways out.
                        pa_operation_cancel(operation);
                        why = QStringLiteral("PulseAudio did not describe %1").arg(source);
                        break;
                    }
                }
                pa_operation_unref(operation);
                if (why.isEmpty() && !query.found)
                    why = QStringLiteral("PulseAudio has no source %1").arg(source);
            }
        }
        pa_context_disconnect(context);
    }
    // The context uses the loop's API and so is released first.
    if (context)
        pa_context_unref(context);
    if (loop)
        pa_mainloop_free(loop);
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return false;
    }
    // Written on success only; after a failure the caller's description is unchanged.
    if (description)
        *description = query.source;
    return true;
}

} // namespace velmarinth::platform::pulse
