// A small window that takes drops, standing in for another program on the
// desktop (a mail composer, a chat):
//   drop_target X Y W H
// Prints {"ready": winId} once shown and, for each drop, {"drop": true,
// "formats": [...], "urls": [...], "imageSize": [w, h]} on standard output.

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdio>

namespace {

void emitLine(const QJsonObject &object)
{
    std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

class DropTarget : public QWidget {
public:
    DropTarget() { setAcceptDrops(true); }

protected:
    void dragEnterEvent(QDragEnterEvent *event) override { event->acceptProposedAction(); }
    void dragMoveEvent(QDragMoveEvent *event) override { event->acceptProposedAction(); }
    void dropEvent(QDropEvent *event) override
    {
        const QMimeData *data = event->mimeData();
        QJsonArray urls;
        for (const QUrl &url : data->urls())
            urls.append(url.toString());
        const QImage image = qvariant_cast<QImage>(data->imageData());
        emitLine({{"drop", true},
                  {"formats", QJsonArray::fromStringList(data->formats())},
                  {"urls", urls},
                  {"imageSize", QJsonArray{image.width(), image.height()}}});
        event->acceptProposedAction();
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    DropTarget target;
    target.setWindowTitle(QStringLiteral("drop target"));
    if (args.size() == 5)
        target.setGeometry(args[1].toInt(), args[2].toInt(), args[3].toInt(), args[4].toInt());
    target.show();
    QTimer::singleShot(300, &app, [&target] { emitLine({{"ready", QString::number(target.winId())}}); });
    return app.exec();
}
