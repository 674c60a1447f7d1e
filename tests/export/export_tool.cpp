// Runs one export-encoder decision in a process of its own and prints it as
// JSON, so that tests can see what a second process finds remembered.
//
//   export_tool decide <ffmpeg> [test-encode time-out in ms]

#include "app/shell/Application.h"
#include "recording/render/ExportEncoderProbe.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    velmarinth::applyApplicationIdentity();
    const QStringList args = app.arguments();
    if (args.size() < 3 || args.size() > 4 || args[1] != QLatin1String("decide")) {
        std::fprintf(stderr, "usage: export_tool decide <ffmpeg> [timeout-ms]\n");
        return 2;
    }
    if (args.size() == 4)
        velmarinth::recording::setEncoderProbeTimeoutMs(args[3].toInt());
    const velmarinth::recording::H264MfDecision d = velmarinth::recording::chooseH264MfMode(args[2]);
    const QJsonObject out{{"hardware", d.hardware},
                          {"softwareFps", d.softwareFps},
                          {"hardwareFps", d.hardwareFps},
                          {"detail", d.detail},
                          {"key", velmarinth::recording::h264MfProbeKey(args[2])}};
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputs("\n", stdout);
    return 0;
}
