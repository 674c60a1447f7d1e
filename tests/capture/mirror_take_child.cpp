// Records a mirror take under the sessions folder given as the first
// argument until it is killed: phone frames and phone audio as the
// controller would feed them. Prints "started <id>" once the take runs and
// "second <n>" as the take time passes each whole second.

#include "media/FrameCapture.h"
#include "recording/capture/SessionRecorder.h"
#include "tests/capture/MirrorTakeTestSupport.h"

#include <QGuiApplication>

#include <cstdio>

using namespace velmarinth;

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: mirror_take_child SESSIONS_FOLDER\n");
        return 2;
    }
    media::FrameCapture frames;
    recording::SessionRecorder recorder(QString::fromLocal8Bit(argv[1]));
    recorder.setFrameCapture(&frames);
    QObject::connect(&recorder, &recording::SessionRecorder::durationUpdated, [](int seconds) {
        std::printf("second %d\n", seconds);
        std::fflush(stdout);
    });
    test::capture::TakeDriver::Script script;
    script.whiteAtMs = 2000; // the picture changes once, mid-take
    test::capture::TakeDriver driver(recorder, frames, script);
    const QString id = recorder.startRecording();
    if (id.isEmpty())
        return 1;
    driver.start();
    std::printf("started %s\n", qPrintable(id));
    std::fflush(stdout);
    return app.exec();
}
