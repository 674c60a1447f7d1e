// Records a region take with the system sound until it is killed: the
// recovery test ends it with SIGKILL, as a crash would. Prints
// "started <take folder>" once the take runs.
//
// Usage: desktop_take_child <sessions folder>

#include "recording/capture/WgcDesktopCaptureSource.h"

#include <QGuiApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc < 2)
        return 2;
    velmarinth::recording::WgcDesktopCaptureSource source;
    source.setCaptureMode(velmarinth::recording::CaptureMode::Region);
    source.setRegion(QRect(0, 0, 320, 240));
    source.setSessionsDir(QString::fromLocal8Bit(argv[1]));
    source.setCaptureSystemAudio(true);
    source.setInputCapture(false);
    if (!source.start())
        return 1;
    std::printf("started %s\n", qPrintable(source.sessionDir()));
    std::fflush(stdout);
    return app.exec();
}
