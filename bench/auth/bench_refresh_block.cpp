// How long a proactive token refresh made on the GUI thread holds up its
// caller, against the fake web service with its refresh answer delayed by
// 2 s (the baseline: the caller cannot return before the service answers),
// and whether the GUI thread's event loop keeps running meanwhile (the
// longest gap between the ticks of a 10 ms timer during the call).
//
// Run: build/bench/auth/bench_refresh_block (needs node and tests/node_modules).

#include "app/shell/Application.h"
#include "auth/ApiClient.h"
#include "tests/support/FakeService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace velmarinth;

int main(int argc, char *argv[])
{
    qputenv("VELMARINTH_SOURCE_DIR", VELMARINTH_SOURCE_DIR_TEXT);
    QCoreApplication app(argc, argv);
    applyApplicationIdentity();
    qSetMessagePattern(QStringLiteral("%{if-critical}%{message}%{endif}"));
    test::FakeService fake;
    if (!fake.start()) {
        std::fprintf(stderr, "the fake web service did not start\n");
        return 1;
    }
    fake.addAccount(QStringLiteral("bench@example.com"), QStringLiteral("bench-password"));
    constexpr int kDelayMs = 2000;
    constexpr int kRuns = 5;

    std::vector<double> callMs, gapMs;
    for (int run = 0; run < kRuns; ++run) {
        const QJsonObject issued = fake.command(QStringLiteral("tokens"), {{"email", "bench@example.com"}});
        fake.script({{"path", "/api/v1/auth/refresh"}, {"delay_ms", kDelayMs}, {"pass", true}});
        Auth::ApiClient client(fake.baseUrl());
        // 30 s left: within the 60 s margin, so the next request refreshes first.
        client.setTokens(issued.value("access_token").toString(), issued.value("refresh_token").toString(), 30);

        QElapsedTimer sinceTick;
        qint64 longestGap = 0;
        QTimer ticker;
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestGap = std::max(longestGap, sinceTick.restart());
        });
        ticker.start();
        sinceTick.start();
        QElapsedTimer call;
        call.start();
        client.getMe();
        callMs.push_back(call.nsecsElapsed() / 1e6);
        gapMs.push_back(double(std::max(longestGap, sinceTick.elapsed())));
        ticker.stop();
    }
    std::sort(callMs.begin(), callMs.end());
    std::sort(gapMs.begin(), gapMs.end());
    std::printf("GUI-thread getMe with a proactive refresh, refresh answer delayed %d ms (baseline), %d runs:\n",
                kDelayMs, kRuns);
    std::printf("  call returns after: median %.0f ms, max %.0f ms (baseline %d ms)\n", callMs[kRuns / 2],
                callMs.back(), kDelayMs);
    std::printf("  longest event-loop gap during the call: median %.0f ms, max %.0f ms (timer interval 10 ms)\n",
                gapMs[kRuns / 2], gapMs.back());
    return 0;
}
