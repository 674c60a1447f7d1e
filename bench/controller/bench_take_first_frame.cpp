// A desktop take's first frame, on the real program as a user makes the
// take: signed in on a private desktop (Xvfb, openbox, a plain background)
// with another program's red window on it throughout, Ctrl+Shift+R on the
// console (the full screen, its default source), the 3-2-1 countdown, a
// second and a half of take, the recording controls' Stop. The take's
// recording.mp4 is then read by independent tools: ffprobe for the frames'
// times, ffmpeg for the pictures of the first second, judged at the red
// window's centre. For each program it reports
//
// - when the first frame is shown (its time in the file, ms; 0 is right),
// - the first-frame delay: when the first frame showing the screen (the red
//   window) is shown, ms of take time, and how many frames before it show
//   something else (black while the capture warmed up),
// - the largest step between two frame times of the first second, ms (a
//   regular take steps 33.3 ms; a busy encoder's refused frames left gaps).
//
// Usage: bench_take_first_frame [--repeat=R] [--keep] [--program=PATH,...]
// Several programs (an earlier build kept aside, then this one) run in turn,
// repeat by repeat, on the same desktop. Needs root (the private network
// namespace the program advertises itself in); exits with 77 otherwise.

#include "bench/controller/SignedInProgram.h"
#include "foundation/AppPaths.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/FakeService.h"
#include "tests/support/TestEnv.h"
#include "tests/support/netns/NetworkLab.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace velmarinth;

namespace {

const QSize kScreen(1920, 1080);
const QColor kBackground(0x30, 0x38, 0x40);
const QColor kRecordRed(0xF0, 0x41, 0x4B);
// Another program's window, left of where the program's window stands.
const QRect kWitness(20, 300, 200, 160);

struct Options {
    int repeat = 3;
    bool keep = false;
    QStringList programs {QStringLiteral(VELMARINTH_PROGRAM)};
};

struct TakeResult {
    QString error;
    double firstFrameMs = -1;
    std::optional<double> firstPictureMs; // none: no frame of the first second shows the window
    int framesBefore = 0;
    double largestStepMs = 0;
};

// The first second of the file: each frame's time and whether it shows the
// red window at `at` (a frame's size is the screen's).
TakeResult readTake(const QString &mp4, const QPoint &at)
{
    TakeResult r;
    QByteArray times;
    if (test::runProcess(AppPaths::ffprobePath(),
                         {"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#30", "-show_entries",
                          "frame=pts_time", "-of", "csv=p=0", QStringLiteral("file:") + mp4},
                         &times, 60000)
        != 0) {
        r.error = QStringLiteral("ffprobe cannot read the take");
        return r;
    }
    std::vector<double> pts;
    for (const QByteArray &line : times.split('\n')) {
        const QByteArray value = line.trimmed().split(',').value(0);
        if (!value.isEmpty())
            pts.push_back(value.toDouble() * 1000.0);
    }
    if (pts.size() < 2) {
        r.error = QStringLiteral("the take has %1 frames").arg(pts.size());
        return r;
    }
    pts.resize(std::min<std::size_t>(pts.size(), 30));
    r.firstFrameMs = pts.front();
    for (std::size_t i = 1; i < pts.size(); ++i)
        r.largestStepMs = std::max(r.largestStepMs, pts[i] - pts[i - 1]);
    QByteArray raw;
    if (test::runProcess(AppPaths::ffmpegPath(),
                         {"-v", "error", "-i", QStringLiteral("file:") + mp4, "-frames:v", QString::number(pts.size()),
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                         &raw, 120000)
        != 0) {
        r.error = QStringLiteral("ffmpeg cannot decode the take");
        return r;
    }
    const qsizetype frameBytes = qsizetype(kScreen.width()) * kScreen.height() * 3;
    for (std::size_t i = 0; i < pts.size() && qsizetype(i + 1) * frameBytes <= raw.size(); ++i) {
        const QImage frame(reinterpret_cast<const uchar *>(raw.constData() + qsizetype(i) * frameBytes),
                           kScreen.width(), kScreen.height(), kScreen.width() * 3, QImage::Format_RGB888);
        if (test::near(frame.pixelColor(at), QColor(255, 0, 0), 48)) {
            r.firstPictureMs = pts[i];
            r.framesBefore = int(i);
            break;
        }
    }
    return r;
}

TakeResult takeOnce(const Options &options, const test::DesktopSession &desktop, test::FakeService &service,
                    const QString &program)
{
    TakeResult failed;
    bench::SignedInProgram run(options.keep);
    if (!run.start(program, desktop, service, {})) {
        failed.error = run.error();
        return failed;
    }
    QTemporaryDir shots;
    const test::ScreenReader screen(desktop, kScreen, shots.path(), QStringLiteral("take_first_frame_"));
    if (!bench::waitForLog(run.logPath(), QByteArrayLiteral("Connection status: Waiting for AirPlay connection"),
                           30000)) {
        failed.error = QStringLiteral("the console did not come up");
        return failed;
    }
    const QString window = bench::programWindow(desktop, run.pid());
    if (window.isEmpty() || !screen.key(window, QStringLiteral("ctrl+shift+r"))) {
        failed.error = QStringLiteral("Record could not be pressed");
        return failed;
    }
    if (!bench::waitForLog(run.logPath(), QByteArrayLiteral("Desktop recording started"), 30000)) {
        failed.error = QStringLiteral("the take did not start");
        return failed;
    }
    // A second and a half of take, then the recording controls' Stop (in
    // the record red, at the top of the screen).
    QThread::msleep(1500);
    QRect stop;
    for (int i = 0; i < 50 && stop.isEmpty(); ++i) {
        stop = test::largestBlob(screen.screenshot(QStringLiteral("recording")), kRecordRed, 6,
                           QRect(0, 0, kScreen.width(), 200), 300);
        if (stop.isEmpty())
            QThread::msleep(200);
    }
    if (stop.isEmpty() || !screen.click(stop.center())) {
        failed.error = QStringLiteral("no recording controls to stop the take with");
        return failed;
    }
    if (!bench::waitForLog(run.logPath(), QByteArrayLiteral("Desktop take stopped"), 120000)) {
        failed.error = QStringLiteral("the take did not stop");
        return failed;
    }
    QFile log(run.logPath());
    log.open(QIODevice::ReadOnly);
    const QRegularExpressionMatch dir =
        QRegularExpression(QStringLiteral("Desktop take stopped \u00b7 dir= (\\S+)")).match(QString::fromUtf8(log.readAll()));
    if (!dir.hasMatch()) {
        failed.error = QStringLiteral("the take's folder is not in the log");
        return failed;
    }
    const QString mp4 = dir.captured(1) + QStringLiteral("/recording.mp4");
    // The file is complete once it can be read to its end.
    for (int i = 0; i < 100 && test::runProcess(AppPaths::ffprobePath(), {"-v", "error", QStringLiteral("file:") + mp4},
                                                nullptr, 30000) != 0;
         ++i)
        QThread::msleep(300);
    return readTake(mp4, kWitness.center());
}

QString range(const std::vector<double> &values, int decimals)
{
    if (values.empty())
        return QStringLiteral("n/a");
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    const QString a = QString::number(*lo, 'f', decimals);
    const QString b = QString::number(*hi, 'f', decimals);
    return a == b ? a : a + QStringLiteral("–") + b;
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread exists.
    const bool isolated = test::NetworkLab::enterPrivateNetwork();
    Options options;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        const QString value = a.section(QLatin1Char('='), 1);
        if (a.startsWith(QLatin1String("--repeat="))) {
            options.repeat = std::max(1, value.toInt());
        } else if (a == QLatin1String("--keep")) {
            options.keep = true;
        } else if (a.startsWith(QLatin1String("--program="))) {
            options.programs.clear();
            for (const QString &path : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
                options.programs << QFileInfo(path).absoluteFilePath();
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (const int rc = bench::prepareBenchProcess("bench_take_first_frame", isolated))
        return rc;
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);

    bench::BenchServices services;
    if (!services.start(kScreen))
        return 1;
    const test::DesktopSession &desktop = services.desktop;
    test::FakeService &service = services.service;
    desktop.x(QStringLiteral("xsetroot"), {QStringLiteral("-solid"), kBackground.name()});
    QProcess witness;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), desktop.display());
    witness.setProcessEnvironment(env);
    witness.start(QStringLiteral("xterm"),
                  {"-title", "take-witness", "-bg", "red", "-fg", "red", "-cr", "red", "-b", "0", "-geometry",
                   QStringLiteral("%1x%2+%3+%4")
                       .arg(kWitness.width() / 6).arg(kWitness.height() / 13).arg(kWitness.x()).arg(kWitness.y())});
    if (!witness.waitForStarted(10000)
        || desktop.x(QStringLiteral("xdotool"), {"search", "--sync", "--onlyvisible", "--name", "^take-witness$"}) != 0) {
        std::fprintf(stderr, "the red window did not come up\n");
        return 1;
    }

    std::printf("%s\n%d take(s) each\n\n", qPrintable(options.programs.join(QStringLiteral(", "))), options.repeat);
    struct Figures {
        std::vector<double> firstFrame, firstPicture, before, step;
        int missing = 0;
        QStringList errors;
    };
    std::vector<Figures> figures(std::size_t(options.programs.size()));
    for (int r = 0; r < options.repeat; ++r)
        for (qsizetype p = 0; p < options.programs.size(); ++p) {
            Figures &f = figures[std::size_t(p)];
            const TakeResult take = takeOnce(options, desktop, service, options.programs.at(p));
            if (!take.error.isEmpty()) {
                f.errors << take.error;
                continue;
            }
            f.firstFrame.push_back(take.firstFrameMs);
            f.step.push_back(take.largestStepMs);
            if (take.firstPictureMs) {
                f.firstPicture.push_back(*take.firstPictureMs);
                f.before.push_back(take.framesBefore);
            } else {
                ++f.missing;
            }
        }
    std::printf("| program | first frame at ms | first frame showing the screen at ms | frames before it "
                "| largest step of the first second ms | takes |\n|---|---|---|---|---|---|\n");
    int failures = 0;
    for (qsizetype p = 0; p < options.programs.size(); ++p) {
        const Figures &f = figures[std::size_t(p)];
        failures += int(f.errors.size());
        std::printf("| #%lld | %s | %s | %s | %s | %zu%s |%s\n", static_cast<long long>(p + 1),
                    qPrintable(range(f.firstFrame, 1)), qPrintable(range(f.firstPicture, 1)),
                    qPrintable(range(f.before, 0)), qPrintable(range(f.step, 1)), f.firstFrame.size(),
                    f.missing ? qPrintable(QStringLiteral(", %1 never showing it").arg(f.missing)) : "",
                    f.errors.isEmpty() ? "" : qPrintable(QStringLiteral(" ") + f.errors.join(QStringLiteral("; "))));
    }
    for (qsizetype p = 0; p < options.programs.size(); ++p)
        std::printf("program #%lld: %s\n", static_cast<long long>(p + 1), qPrintable(options.programs.at(p)));
    witness.kill();
    witness.waitForFinished(5000);
    return failures == 0 ? 0 : 1;
}
