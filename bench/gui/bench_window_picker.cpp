// The window selector's begin over 20 open windows (the window list and one
// 240 x 118 thumbnail each, taken synchronously) against `xwd -id` reading
// each of the same windows once, and against the service's cap of 120 ms a
// window. On a private Xvfb with 20 xterms, no window manager.
//
//   bench_window_picker [rounds, default 5]

#include "gui/FloatingWindow.h"
#include "gui/WindowSelectOverlay.h"
#include "tests/support/XvfbServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <cstdio>
#include <memory>
#include <vector>

using namespace velmarinth;

int main(int argc, char *argv[])
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    test::XvfbServer xvfb;
    if (!xvfb.start(QSize(1920, 1080))) {
        std::fprintf(stderr, "no Xvfb: %s\n", qPrintable(xvfb.error()));
        return 1;
    }
    qputenv("DISPLAY", xvfb.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    int rc = 0;
    {
        QApplication app(argc, argv);
        std::vector<std::unique_ptr<QProcess>> terms;
        for (int i = 0; i < 20; ++i) {
            auto term = std::make_unique<QProcess>();
            term->start(QStringLiteral("xterm"), {QStringLiteral("-title"), QStringLiteral("bench-term-%1").arg(i),
                                                  QStringLiteral("-geometry"),
                                                  QStringLiteral("60x15+%1+%2").arg(40 * i).arg(30 * i)});
            terms.push_back(std::move(term));
        }
        QThread::sleep(3); // the terminals map and draw
        setCompositorPresentForTests(1); // no desktop still: the list and thumbnails only

        WindowSelectOverlay overlay;
        qint64 pickerNs = 0;
        int windows = 0;
        for (int r = 0; r < rounds; ++r) {
            QElapsedTimer timer;
            timer.start();
            overlay.begin();
            pickerNs += timer.nsecsElapsed();
            windows = overlay.windows().size();
            overlay.reset();
            QCoreApplication::processEvents();
        }
        // The baseline: xwd reading each listed window once.
        QList<quint64> ids;
        overlay.begin();
        for (const auto &record : overlay.windows())
            ids << record.handle;
        overlay.reset();
        qint64 xwdNs = 0;
        for (int r = 0; r < rounds; ++r) {
            QElapsedTimer timer;
            timer.start();
            for (quint64 id : ids) {
                QProcess xwd;
                xwd.setStandardOutputFile(QProcess::nullDevice());
                xwd.start(QStringLiteral("xwd"), {QStringLiteral("-silent"), QStringLiteral("-id"), QString::number(id)});
                xwd.waitForFinished(10000);
            }
            xwdNs += timer.nsecsElapsed();
        }
        const double pickerMs = pickerNs / 1e6 / rounds;
        const double xwdMs = xwdNs / 1e6 / rounds;
        const double capMs = 120.0 * qMax(1, windows);
        std::printf("windows listed: %d\n", windows);
        std::printf("picker begin: %.1f ms per round\n", pickerMs);
        std::printf("xwd -id per window: %.1f ms per round (picker/xwd = %.2f)\n", xwdMs, pickerMs / xwdMs);
        std::printf("cap 120 ms x %d = %.0f ms (picker/cap = %.3f)\n", windows, capMs, pickerMs / capMs);
        rc = windows == 20 ? 0 : 2;
        for (auto &term : terms) {
            term->kill();
            term->waitForFinished(3000);
        }
    }
    return rc;
}
