// Pointer input at 1000 raw events per second (a gaming mouse's rate)
// against the 1 ms between two events: the reading thread's CPU time per
// raw event, and the round trips to the X server it makes for positions.
// The events are XTEST relative motions and button presses from a feeder
// thread on a connection of its own, paced by the monotonic clock, on a
// private Xvfb; the program side runs on Qt's xcb platform as the program
// does.
//
//   bench_input_events [seconds per run, default 10]

#include "foundation/WorkerThread.h"
#include "platform/x11/XcbConnection.h"
#include "recording/capture/InputCapture.h"
#include "tests/support/XvfbServer.h"
#include "bench/desktop_services/ThreadCpu.h"

#include <QGuiApplication>
#include <QThread>

#include <xcb/xtest.h>

#include <cstdio>
#include <ctime>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

struct Run {
    const char *name;
    int pressEvery; // every n-th event is a left press (0: motion only)
};

timespec addNs(timespec t, qint64 ns)
{
    t.tv_nsec += long(ns % 1000000000);
    t.tv_sec += time_t(ns / 1000000000);
    if (t.tv_nsec >= 1000000000) {
        t.tv_nsec -= 1000000000;
        ++t.tv_sec;
    }
    return t;
}

// Sends `count` events at `perSecond`, alternating one pixel right and left
// so the pointer stays put. A press comes with its release (releases are
// not selected by the capture, so they cost nothing there).
qint64 feed(const QString &display, qint64 count, int perSecond, int pressEvery)
{
    platform::x11::XcbConnection xcb;
    if (!xcb.open(display))
        return -1;
    xcb_connection_t *c = xcb.get();
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    qint64 sent = 0;
    for (qint64 i = 0; i < count; ++i) {
        next = addNs(next, 1000000000 / perSecond);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        if (pressEvery > 0 && i % pressEvery == pressEvery - 1) {
            xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        } else {
            // detail 1: relative motion (absolute XTEST motion makes no raw event)
            xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, i % 2 ? -1 : 1, 0, 0);
        }
        xcb_flush(c);
        ++sent;
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // all of them reached the server
    return sent;
}

// The cost of one round trip to this server: what each pointer query pays.
double roundTripMicroseconds(const QString &display, int count)
{
    platform::x11::XcbConnection xcb;
    if (!xcb.open(display))
        return -1;
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < count; ++i)
        free(xcb_query_pointer_reply(xcb.get(), xcb_query_pointer(xcb.get(), xcb.root()), nullptr));
    clock_gettime(CLOCK_MONOTONIC, &b);
    return ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / 1000.0 / count;
}

} // namespace

int main(int argc, char *argv[])
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    test::XvfbServer xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "no Xvfb: %s\n", qPrintable(xvfb.error()));
        return 1;
    }
    qputenv("DISPLAY", xvfb.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const QString display = xvfb.display();
    constexpr int kRate = 1000;
    const qint64 count = qint64(seconds) * kRate;

    std::printf("pointer input at %d raw events/s for %d s per run (budget: 1000 us between events)\n", kRate, seconds);
    std::printf("baseline: one X round trip (xcb_query_pointer) = %.1f us\n", roundTripMicroseconds(display, 20000));
    std::printf("%-24s %10s %10s %10s %12s %14s %12s\n", "run", "sent", "received", "recorded", "queries/s",
                "cpu us/event", "of budget");
    for (const Run &run : {Run{"motion only", 0}, Run{"motion + press every 10", 10}, Run{"presses only", 1}}) {
        InputCapture capture;
        capture.start(0, 0, 1, 1920, 1080);
        if (!capture.isRunning()) {
            std::fprintf(stderr, "input capture did not start\n");
            return 1;
        }
        const qint64 cpuBefore = bench::threadCpuNs(QStringLiteral("input-capture"));
        qint64 sent = 0;
        WorkerThread feeder(QStringLiteral("xtest-feeder"));
        feeder.start([&] { sent = feed(display, count, kRate, run.pressEvery); });
        // Let the feeder finish, then the capture catch up.
        while (feeder.isRunning())
            QThread::msleep(50);
        feeder.stop();
        for (int i = 0; i < 100 && capture.counters().rawEvents < sent; ++i)
            QThread::msleep(20);
        const qint64 cpu = bench::threadCpuNs(QStringLiteral("input-capture")) - cpuBefore;
        const auto counters = capture.counters();
        capture.stop();
        const double perEvent = counters.rawEvents > 0 ? double(cpu) / 1000.0 / double(counters.rawEvents) : 0.0;
        std::printf("%-24s %10lld %10lld %10lld %12.1f %14.2f %11.2f%%\n", run.name, static_cast<long long>(sent),
                    static_cast<long long>(counters.rawEvents), static_cast<long long>(capture.events().size()),
                    double(counters.pointerQueries) / seconds, perEvent, perEvent / 1000.0 * 100.0);
    }
    return 0;
}
