// The viewer's snapshotCreated as the review page pays for it on the GUI
// thread, while an analysis keeps adding keyframes to the open take's recap:
// the real controller, window, session viewer and review rail, the take
// opened the way the library opens it, and one keyframe added to the
// viewer's recap per step (1..200 items) with one snapshotCreated for it in
// the same turn of the event loop, as a pin does. Per step:
// - the signal's handler as a whole (it runs in line: the controller's row
//   refills the rail, then refreshes the export state, which rebuilds the
//   session card and refills the rail once more);
// - what the following turns of the event loop cost the GUI thread (its own
//   CPU time, so the wait for the pool thread's decoding does not count):
//   the recap's coalesced rail refresh for the added item, the replaced rows
//   deleted, the thumbnails landing, the window painted;
// - on their own, the rail refill (refreshSnapshotRail), the export-state
//   refresh (refreshViewerExportState) and the session card inside it
//   (rebuildSessionCard), each beside one 60 Hz frame of 16.7 ms.
// The baselines: one QListWidget refill of as many items with a shared
// icon, and the rail's rows made by hand (the same six widgets a row, one
// shared picture), without and with the rail's per-widget style sheets,
// all under the program's application style sheet in a shown window as
// wide as the rail.
//
// Keyframe pictures: 200 phone-sized JPEGs written once into the take's
// folder. The window is shown on the offscreen platform.

#include "app/controller/VelmarinthApp.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/SessionViewer.h"
#include "gui/StageReviewLeftRail.h"
#include "recording/archive/SessionRecap.h"
#include "tests/support/TestEnv.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <vector>

using namespace velmarinth;

namespace {

constexpr double kFrameBudgetMs = 1000.0 / 60.0;
constexpr int kKeyframes = 200;
// Recap sizes reported on their own (each measured kRepeats times, median).
const std::vector<int> kSampleSizes {1, 50, 100, 200};
constexpr int kRepeats = 5;

void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // QtInfoMsg sorts above QtFatalMsg: name the two that matter.
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

double msSince(const QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e6; }

// The GUI thread's own CPU time: what the turns after a call cost it,
// without the time it sat waiting for the pool thread.
double threadCpuMs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs the event loop until `done` holds and nothing is left over: the
// queued results have landed, the replaced widgets are deleted and the
// window painted. A ticking timer keeps the blocking wait short.
void drain(const std::function<bool()> &done = {})
{
    QTimer tick;
    tick.start(10);
    QElapsedTimer timer;
    timer.start();
    while (done && !done() && timer.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

bool writeJson(const QString &path, const QJsonObject &object)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(QJsonDocument(object).toJson()) > 0;
}

// A phone screen's worth of picture, different for each keyframe.
QImage keyframePicture(int i)
{
    QImage image(390, 844, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((i * 37) % 360, 160, 200));
    QPainter painter(&image);
    painter.fillRect(QRect(20, 60 + (i % 10) * 60, 350, 120), QColor::fromHsv((i * 71) % 360, 200, 120));
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, 390, 50), Qt::AlignCenter, QString::number(i + 1));
    return image;
}

// The library: a 4 s take (its recording, no keyframes yet) and eleven
// older sessions beside it, so the session card's Switch menu is full.
struct Library {
    QString root;
    QString take;
    QStringList keyframes;
    QString error;

    bool make(const QString &base)
    {
        root = base + "/sessions";
        take = root + "/20240501_093000";
        if (!QDir().mkpath(take + "/keyframes")) {
            error = "no take folder";
            return false;
        }
        QByteArray output;
        const int rc = test::runProcess(AppPaths::ffmpegPath(),
                                        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc2=s=320x240:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast",
                                         "-pix_fmt", "yuv420p", "file:" + take + "/recording.mp4"},
                                        &output, 120000);
        if (rc != 0) {
            error = "ffmpeg: " + QString::fromLocal8Bit(output);
            return false;
        }
        if (!writeJson(take + "/session.json", {{"duration", 4.0},
                                                {"start_time", "2024-05-01T09:30:00"},
                                                {"source", "screen"},
                                                {"device", "iphone"},
                                                {"keyframes", QJsonArray()}})) {
            error = "session.json not written";
            return false;
        }
        for (int i = 0; i < kKeyframes; ++i) {
            const QString path = take + QStringLiteral("/keyframes/kf_%1.jpg").arg(i + 1, 3, 10, QLatin1Char('0'));
            if (!keyframePicture(i).save(path, "JPEG", 85)) {
                error = "picture not written: " + path;
                return false;
            }
            keyframes << path;
        }
        for (int s = 1; s <= 11; ++s) {
            const QString dir = root + QStringLiteral("/20240%1_1000").arg(400 + s);
            writeJson(dir + "/session.json", {{"duration", 30.0 + s},
                                              {"start_time", QStringLiteral("2024-04-%1T10:00:00").arg(s, 2, 10, QLatin1Char('0'))},
                                              {"source", "screen"},
                                              {"device", "iphone"},
                                              {"keyframes", QJsonArray()}});
        }
        return true;
    }
};

struct Sample {
    double signalMs = 0;
    double afterCpuMs = 0;
    double railMs = 0;
    double exportMs = 0;
    double cardMs = 0;
};

struct Figures {
    std::map<int, Sample> bySize;
    double totalSignalMs = 0;
    double totalAfterCpuMs = 0;
    double worstSignalMs = 0;
    int overFrame = 0;
    bool ran = false;
};
Figures g_review;
// Baseline refills by size: kind -> size -> {refill ms, GUI CPU after}.
std::map<std::string, std::map<int, std::pair<double, double>>> g_baselines;

void BM_SnapshotCreatedWhileKeyframesLand(benchmark::State &state)
{
    QTemporaryDir dir;
    Library library;
    if (!library.make(dir.path())) {
        state.SkipWithError(qPrintable(library.error));
        return;
    }
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), library.root}});

    for (auto _ : state) {
        g_review = Figures();
        VelmarinthApp app;
        MainWindow *window = app.mainWindow();
        SessionViewer *viewer = window ? window->sessionViewer : nullptr;
        StageReviewLeftRail *rail = window ? window->leftRail : nullptr;
        if (!viewer || !rail) {
            state.SkipWithError("no session viewer or review rail");
            return;
        }
        window->resize(1600, 900);
        window->show();
        app.onSessionClicked(library.take);
        drain([&] { return viewer->sessionDir() == library.take && !rail->thumbnailsPending(); });
        recording::SessionRecap *recap = viewer->recap();
        if (!recap || !recap->items().isEmpty() || !rail->isVisible() || window->stageView != 0) {
            state.SkipWithError("the take did not open empty on the Video view with the rail shown");
            return;
        }
        // The rail shows its placeholder row while the take is analysed.
        viewer->setAnalysing(true);
        drain([&] { return !rail->thumbnailsPending(); });
        // The recap holds each keyframe's decoded picture; one shared copy
        // keeps the benchmark's memory small and changes nothing the rail
        // reads (it decodes its thumbnails from the files).
        const QImage decoded = QImage(library.keyframes.first());
        const QDateTime made(QDate(2024, 5, 1), QTime(9, 30, 5));

        QElapsedTimer timer;
        // One keyframe lands and its snapshotCreated arrives in the same
        // turn; the signal is timed, then the turns after it on the GUI
        // thread's CPU clock.
        const auto step = [&](int n, double *signalMs, double *afterMs) {
            const QString key = recap->addPlaybackPin(library.keyframes.at(n - 1), decoded, QString(),
                                                      made.addMSecs(n * 20), (n - 1) * 0.02);
            timer.start();
            emit viewer->snapshotCreated(key);
            *signalMs = msSince(timer);
            const double cpu = threadCpuMs();
            drain([&] { return !rail->thumbnailsPending(); });
            *afterMs = threadCpuMs() - cpu;
        };
        for (int n = 1; n <= kKeyframes; ++n) {
            double signalMs = 0, afterMs = 0;
            step(n, &signalMs, &afterMs);
            g_review.totalSignalMs += signalMs;
            g_review.totalAfterCpuMs += afterMs;
            g_review.worstSignalMs = std::max(g_review.worstSignalMs, signalMs);
            if (signalMs > kFrameBudgetMs)
                ++g_review.overFrame;
            if (std::find(kSampleSizes.begin(), kSampleSizes.end(), n) == kSampleSizes.end())
                continue;

            // The same step again (the newest keyframe taken out and added
            // anew), then the signal's two parts alone on the same recap.
            std::vector<double> signal {signalMs}, after {afterMs}, railFill, exportState, card;
            for (int r = 0; r < kRepeats; ++r) {
                if (r > 0) {
                    recap->removeInMemory(library.keyframes.at(n - 1));
                    drain([&] { return !rail->thumbnailsPending(); });
                    step(n, &signalMs, &afterMs);
                    signal.push_back(signalMs);
                    after.push_back(afterMs);
                }
                timer.start();
                app.refreshSnapshotRail(viewer, rail);
                railFill.push_back(msSince(timer));
                drain([&] { return !rail->thumbnailsPending(); });
                timer.start();
                app.refreshViewerExportState();
                exportState.push_back(msSince(timer));
                drain([&] { return !rail->thumbnailsPending(); });
                timer.start();
                rail->rebuildSessionCard(library.take);
                card.push_back(msSince(timer));
                drain();
            }
            g_review.bySize[n] = {median(signal), median(after), median(railFill), median(exportState), median(card)};
        }
        viewer->setAnalysing(false);
        drain([&] { return !rail->thumbnailsPending(); });
        if (recap->items().size() != kKeyframes) {
            state.SkipWithError("the recap did not take every keyframe");
            return;
        }
        state.SetIterationTime(g_review.totalSignalMs / 1000.0);
        g_review.ran = true;
    }
    for (const auto &[n, s] : g_review.bySize) {
        if (n == 1)
            continue;
        const std::string at = "@" + std::to_string(n);
        state.counters["signal" + at + "_of_16_7ms"] = s.signalMs / kFrameBudgetMs;
        state.counters["rail" + at + "_of_16_7ms"] = s.railMs / kFrameBudgetMs;
        state.counters["export" + at + "_of_16_7ms"] = s.exportMs / kFrameBudgetMs;
    }
    state.counters["signals_total_ms"] = g_review.totalSignalMs;
    state.counters["after_total_cpu_ms"] = g_review.totalAfterCpuMs;
    state.counters["signals_over_frame"] = g_review.overFrame;
}
BENCHMARK(BM_SnapshotCreatedWhileKeyframesLand)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A shown window as wide as the rail, under the program's style sheet.
struct BaselineHost {
    QWidget window;
    QPixmap thumbnail {72, 50};
    BaselineHost()
    {
        MainWindow::applyAppStyleSheet();
        thumbnail.fill(QColor(0x2A, 0x2D, 0x38));
        window.resize(248, 900);
    }
};

QString rowTitle(int i) { return QStringLiteral("Snapshot %1").arg(i + 1); }
QString rowSubtitle(int i) { return QStringLiteral("Pin · 0:%1").arg(i % 60, 2, 10, QLatin1Char('0')); }

void reportBaseline(benchmark::State &state, const char *kind, double refillMs, double afterMs, int count)
{
    state.counters["refill_ms"] = refillMs / count;
    state.counters["refill_of_16_7ms"] = refillMs / count / kFrameBudgetMs;
    state.counters["after_cpu_ms"] = afterMs / count;
    g_baselines[kind][int(state.range(0))] = {refillMs / count, afterMs / count};
}

void BM_BareListWidgetRefill(benchmark::State &state)
{
    const int n = int(state.range(0));
    BaselineHost host;
    auto *layout = new QVBoxLayout(&host.window);
    auto *list = new QListWidget(&host.window);
    list->setIconSize(QSize(72, 50));
    layout->addWidget(list);
    host.window.show();
    drain();
    const QIcon icon(host.thumbnail);
    double refill = 0, after = 0;
    int count = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        list->clear();
        for (int i = 0; i < n; ++i)
            list->addItem(new QListWidgetItem(icon, rowTitle(i) + QLatin1Char('\n') + rowSubtitle(i)));
        const double ms = msSince(timer);
        const double cpu = threadCpuMs();
        drain();
        after += threadCpuMs() - cpu;
        refill += ms;
        ++count;
        state.SetIterationTime(ms / 1000.0);
    }
    reportBaseline(state, "QListWidget refill", refill, after, count);
}
BENCHMARK(BM_BareListWidgetRefill)->Arg(50)->Arg(100)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The rail's row made by hand: a button with a thumbnail and its number
// badge, title, subtitle and a hidden delete button, one shared picture.
// Plain: no sheet of its own, only the application's. Styled: each widget
// with the sheet the rail gives it, and the rail's own sheet above them, to
// show what the per-widget sheets alone cost.
const QString kRowSheet = QStringLiteral(
    "QPushButton#stageKfRow { background: transparent;   border: 1px solid transparent; border-radius: 10px; "
    "text-align: left; }QPushButton#stageKfRow:hover { background-color: #232732; "
    "}QPushButton#stageKfRow[kfSelected=\"true\"] {   background-color: rgba(124,108,245,0.14); border: 1px solid "
    "#7C6CF5; }");
const QString kThumbSheet = QStringLiteral("QLabel { background: transparent; border: none; }");
const QString kBadgeSheet = QStringLiteral("QLabel { color: #FFFFFF; background-color: #7C6CF5; border-radius: 8px;   "
                                           "font-size: 11px; font-weight: 700; border: none; }");
const QString kTitleSheet = QStringLiteral(
    "QLabel { color: #F4F5F8; font-size: 12px; font-weight: 600; background: transparent; border: none; }");
const QString kSubtitleSheet =
    QStringLiteral("QLabel { color: #9A9EA8; font-size: 11px; background: transparent; border: none; }");
const QString kDeleteSheet = QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 5px; "
                                            "}QPushButton:hover { background-color: rgba(229,72,77,0.16); }");

void BM_BareWidgetRows(benchmark::State &state)
{
    const int n = int(state.range(0));
    const bool styled = state.range(1) != 0;
    BaselineHost host;
    if (styled)
        host.window.setStyleSheet(QStringLiteral("QWidget { background: transparent; }"));
    auto *outer = new QVBoxLayout(&host.window);
    auto *scroll = new QScrollArea(&host.window);
    scroll->setWidgetResizable(true);
    auto *inner = new QWidget;
    auto *rows = new QVBoxLayout(inner);
    rows->addStretch(1);
    scroll->setWidget(inner);
    outer->addWidget(scroll);
    host.window.show();
    drain();
    const auto sheet = [styled](QWidget *w, const QString &text) {
        if (styled)
            w->setStyleSheet(text);
    };
    QList<QWidget *> made;
    double refill = 0, after = 0;
    int count = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        for (QWidget *w : std::as_const(made)) {
            rows->removeWidget(w);
            w->hide();
            w->deleteLater();
        }
        made.clear();
        for (int i = 0; i < n; ++i) {
            auto *row = new QPushButton;
            row->setObjectName(QStringLiteral("stageKfRow"));
            row->setFixedHeight(64);
            sheet(row, kRowSheet);
            auto *layout = new QHBoxLayout(row);
            auto *thumb = new QLabel(row);
            thumb->setFixedSize(72, 50);
            sheet(thumb, kThumbSheet);
            thumb->setPixmap(host.thumbnail);
            auto *badge = new QLabel(QString::number(i + 1), thumb);
            badge->setFixedSize(17, 17);
            badge->move(4, 4);
            sheet(badge, kBadgeSheet);
            layout->addWidget(thumb);
            auto *text = new QVBoxLayout;
            auto *title = new QLabel(rowTitle(i), row);
            sheet(title, kTitleSheet);
            text->addWidget(title);
            auto *subtitle = new QLabel(rowSubtitle(i), row);
            sheet(subtitle, kSubtitleSheet);
            text->addWidget(subtitle);
            layout->addLayout(text, 1);
            auto *del = new QPushButton(row);
            del->setFixedSize(20, 20);
            sheet(del, kDeleteSheet);
            del->hide();
            layout->addWidget(del);
            rows->insertWidget(rows->count() - 1, row);
            made.append(row);
        }
        const double ms = msSince(timer);
        const double cpu = threadCpuMs();
        drain();
        after += threadCpuMs() - cpu;
        refill += ms;
        ++count;
        state.SetIterationTime(ms / 1000.0);
    }
    reportBaseline(state, styled ? "rows + rail's sheets" : "hand-made rows", refill, after, count);
}
BENCHMARK(BM_BareWidgetRows)
    ->ArgNames({"rows", "styled"})
    ->ArgsProduct({{50, 100, 200}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

void printReview()
{
    std::printf("\nsnapshotCreated on the GUI thread, recap of n keyframes (ms; x = share of a 16.7 ms frame)\n");
    std::printf("%5s %17s %17s %17s %13s %16s\n", "n", "signal", "rail refill", "export refresh", "session card",
                "after (GUI CPU)");
    for (const auto &[n, s] : g_review.bySize)
        std::printf("%5d %8.2f (%5.2fx) %8.2f (%5.2fx) %8.2f (%5.2fx) %13.2f %16.2f\n", n, s.signalMs,
                    s.signalMs / kFrameBudgetMs, s.railMs, s.railMs / kFrameBudgetMs, s.exportMs,
                    s.exportMs / kFrameBudgetMs, s.cardMs, s.afterCpuMs);
    std::printf("1..%d: signals %.1f ms in all (%.1f frames' worth), worst %.2f ms, %d over one frame; "
                "the turns after them %.1f ms of GUI CPU\n",
                kKeyframes, g_review.totalSignalMs, g_review.totalSignalMs / kFrameBudgetMs, g_review.worstSignalMs,
                g_review.overFrame, g_review.totalAfterCpuMs);
}

void printBaselines()
{
    std::printf("\nbaselines: one refill, ms (x frame) + GUI CPU ms of the turns after it\n%5s", "n");
    for (const auto &[kind, sizes] : g_baselines)
        std::printf(" %27s", kind.c_str());
    std::printf("\n");
    for (const int n : kSampleSizes) {
        if (n == 1)
            continue;
        std::printf("%5d", n);
        for (const auto &[kind, sizes] : g_baselines) {
            const auto found = sizes.find(n);
            if (found == sizes.end())
                std::printf(" %27s", "-");
            else
                std::printf("    %7.2f (%5.2fx) + %7.2f", found->second.first, found->second.first / kFrameBudgetMs,
                            found->second.second);
        }
        std::printf("\n");
    }
}

void printTable()
{
    if (g_review.ran)
        printReview();
    if (!g_baselines.empty())
        printBaselines();
}

} // namespace

int main(int argc, char **argv)
{
    qInstallMessageHandler(quietHandler);
    test::TestEnv::setUp();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int rc = 0;
    {
        QApplication app(argc, argv);
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            rc = 1;
        else
            benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        printTable();
    }
    return rc;
}
