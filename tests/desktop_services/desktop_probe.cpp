// A second program for the desktop service tests: lists windows as the
// picker would, takes thumbnails, shows a window of one colour (as another
// program, or as a program that stops answering), and records pointer input
// into clicks.json, each in its own process with its own Qt platform and
// scale factor.
//
//   desktop_probe list
//   desktop_probe thumbnail <window id> <width> <height> <png>
//   desktop_probe window <title> <colour> <width> <height>
//   desktop_probe record <clicks.json>   (stdin: "count" prints the events so far, "stop" writes and ends)

#include "recording/capture/InputCapture.h"
#include "recording/capture/WindowUtilities.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

using namespace velmarinth::recording;

namespace {

int list()
{
    QJsonArray out;
    for (const WindowRecord &record : enumerateWindows()) {
        out.append(QJsonObject{{"handle", QString::number(record.handle)},
                               {"x", record.geometry.x()},
                               {"y", record.geometry.y()},
                               {"w", record.geometry.width()},
                               {"h", record.geometry.height()},
                               {"process", record.processName},
                               {"title", record.title},
                               {"own", isOwnWindow(record.handle)}});
    }
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return 0;
}

int thumbnail(const QStringList &args)
{
    if (args.size() < 4)
        return 2;
    const QImage image = windowThumbnail(args[0].toULongLong(), QSize(args[1].toInt(), args[2].toInt()));
    if (image.isNull())
        return 3;
    return image.save(args[3]) ? 0 : 4;
}

int window(QApplication &app, const QStringList &args)
{
    if (args.size() < 4)
        return 2;
    QWidget widget;
    widget.setWindowTitle(args[0]);
    widget.setAutoFillBackground(true);
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, QColor(args[1]));
    widget.setPalette(palette);
    widget.resize(args[2].toInt(), args[3].toInt());
    widget.show();
    std::printf("window %llu\n", static_cast<unsigned long long>(widget.winId()));
    std::fflush(stdout);
    return app.exec();
}

int record(QApplication &app, const QStringList &args)
{
    if (args.isEmpty())
        return 2;
    const QString path = args[0];
    InputCapture capture;
    capture.start(0, 0, 1, 1920, 1080);
    std::printf("ready %d\n", capture.isRunning() ? 1 : 0);
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    int result = 0;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char line[64] = {};
        const ssize_t n = read(STDIN_FILENO, line, sizeof line - 1);
        const QByteArray command = QByteArray(line, n > 0 ? int(n) : 0).trimmed();
        if (command == "count") {
            const auto counters = capture.counters();
            std::printf("events %lld raw %lld\n", static_cast<long long>(capture.events().size()),
                        static_cast<long long>(counters.rawEvents));
            std::fflush(stdout);
            return;
        }
        capture.stop();
        result = capture.writeJson(path) ? 0 : 5;
        app.quit();
    });
    app.exec();
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return 2;
    const QString command = args.takeFirst();
    if (command == QLatin1String("list"))
        return list();
    if (command == QLatin1String("thumbnail"))
        return thumbnail(args);
    if (command == QLatin1String("window"))
        return window(app, args);
    if (command == QLatin1String("record"))
        return record(app, args);
    return 2;
}
