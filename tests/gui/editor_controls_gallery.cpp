// Shows one of the editor's controls alone in a window, for driving it on a
// real X server:
//   editor_controls_gallery transport|annotator|crop
// transport: the transport bar, 1200 px wide, trimmed readout.
// annotator: a 1280x720 picture with the snapshot annotator over it.
// crop:      a 960x540 video area with a crop session over a 1920x1080 video.
// Every signal is printed on standard output, one per line ("trimInClicked",
// "zoomFactorRequested(2.5)", "cropConfirmed(480,270,960,540)"); the first
// line is "ready x y w h" with the shown widget's global rectangle. Commands
// on standard input, one per line, each answered on standard output:
//   where <accessible name>  a transport control's global centre  → "at <x> <y>"
//   slider                   the zoom slider's global rectangle    → "slider <x> <y> <w> <h>"
//   width <px>               resizes the transport bar             → "ok"
//   guide 0|1                the transport bar's guide mode        → "ok"
//   texts                    visible transport texts, "|"-joined   → "texts <...>"
//   tool <name>              the annotator's tool                  → "ok"
//   json                     the annotator's marks, compact JSON   → "json <...>"
//   grab <path>              saves the window's picture            → "grabbed <path>"

#include "tests/gui/GalleryStdio.h"
#include "gui/CropOverlay.h"
#include "gui/PlaybackControlBar.h"
#include "gui/SnapshotAnnotator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QSlider>
#include <QTextDocument>
#include <QTimer>

#include <cstdio>

using namespace velmarinth;
using velmarinth::test::say;

namespace {

QString globalRect(QWidget *w)
{
    const QPoint g = w->mapToGlobal(QPoint(0, 0));
    return QStringLiteral("%1 %2 %3 %4").arg(g.x()).arg(g.y()).arg(w->width()).arg(w->height());
}

// A picture with some structure, so grabs show where marks sit.
class Picture : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        QLinearGradient g(0, 0, width(), height());
        g.setColorAt(0, QColor(30, 60, 90));
        g.setColorAt(1, QColor(90, 40, 60));
        p.fillRect(rect(), g);
    }
};

void connectTransport(PlaybackControlBar *bar)
{
    const auto plain = [](const char *name) { return [name] { say(QString::fromLatin1(name)); }; };
    QObject::connect(bar, &PlaybackControlBar::playPauseClicked, plain("playPauseClicked"));
    QObject::connect(bar, &PlaybackControlBar::stepBackClicked, plain("stepBackClicked"));
    QObject::connect(bar, &PlaybackControlBar::stepForwardClicked, plain("stepForwardClicked"));
    QObject::connect(bar, &PlaybackControlBar::dropSnapshotClicked, plain("dropSnapshotClicked"));
    QObject::connect(bar, &PlaybackControlBar::trimInClicked, plain("trimInClicked"));
    QObject::connect(bar, &PlaybackControlBar::trimOutClicked, plain("trimOutClicked"));
    QObject::connect(bar, &PlaybackControlBar::insertClicked, plain("insertClicked"));
    QObject::connect(bar, &PlaybackControlBar::snapToggled,
                     [](bool on) { say(QStringLiteral("snapToggled(%1)").arg(on)); });
    QObject::connect(bar, &PlaybackControlBar::zoomFactorRequested, [](double f) {
        say(QStringLiteral("zoomFactorRequested(%1)").arg(f, 0, 'f', 1));
    });
    QObject::connect(bar, &PlaybackControlBar::collapseToggled, [bar](bool c) {
        say(QStringLiteral("collapseToggled(%1)").arg(c));
        bar->setCollapsed(c);
    });
    // A small owner: it plays when asked, as the viewer does.
    QObject::connect(bar, &PlaybackControlBar::playPauseClicked, [bar] { bar->setPlaying(!bar->isPlaying()); });
}

QString visibleTexts(PlaybackControlBar *bar)
{
    QStringList out;
    for (QWidget *w : bar->findChildren<QWidget *>()) {
        if (!w->isVisible())
            continue;
        if (auto *b = qobject_cast<QAbstractButton *>(w)) {
            if (!b->text().isEmpty())
                out << b->text();
        } else if (auto *l = qobject_cast<QLabel *>(w)) {
            QTextDocument doc;
            doc.setHtml(l->text());
            out << doc.toPlainText();
        } else if (qobject_cast<QSlider *>(w)) {
            out << QStringLiteral("[slider]");
        }
    }
    return out.join(QLatin1Char('|'));
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("transport");

    QWidget window;
    window.setWindowTitle(QStringLiteral("Editor controls"));
    window.setStyleSheet(QStringLiteral("QWidget#galleryWindow { background: #15161B; }"));
    window.setObjectName(QStringLiteral("galleryWindow"));
    window.setAttribute(Qt::WA_StyledBackground);
    QWidget *shown = nullptr;
    PlaybackControlBar *bar = nullptr;
    SnapshotAnnotator *annotator = nullptr;
    CropOverlay *crop = nullptr;
    Picture *picture = nullptr;

    if (mode == QLatin1String("transport")) {
        window.resize(1240, 80);
        bar = new PlaybackControlBar(&window);
        bar->setGeometry(20, 17, 1200, 46);
        bar->durationSec = 200;
        bar->positionSec = 75.35;
        bar->trimInSec = 10;
        bar->trimOutSec = 70;
        bar->refreshTimeLabel();
        connectTransport(bar);
        shown = bar;
    } else if (mode == QLatin1String("annotator")) {
        window.resize(1320, 760);
        picture = new Picture(&window);
        picture->setGeometry(20, 20, 1280, 720);
        annotator = new SnapshotAnnotator(&window);
        annotator->setGeometry(0, 0, 1320, 760);
        annotator->setImageRect(QRectF(20, 20, 1280, 720));
        QObject::connect(annotator, &SnapshotAnnotator::marksChanged,
                         [](const QList<recording::AnnotationMark> &marks) {
                             say(QStringLiteral("marksChanged(%1)").arg(marks.size()));
                         });
        QObject::connect(annotator, &SnapshotAnnotator::toolCleared, [] { say(QStringLiteral("toolCleared")); });
        shown = picture;
    } else if (mode == QLatin1String("crop")) {
        window.resize(960, 540);
        picture = new Picture(&window);
        picture->setGeometry(0, 0, 960, 540);
        crop = new CropOverlay(&window);
        QObject::connect(crop, &CropOverlay::cropConfirmed, [](QRect r) {
            say(QStringLiteral("cropConfirmed(%1,%2,%3,%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()));
        });
        QObject::connect(crop, &CropOverlay::cropCancelled, [] { say(QStringLiteral("cropCancelled")); });
        shown = picture;
    } else {
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    }
    window.setFixedSize(window.size());
    window.show();
    QTimer::singleShot(300, &window, [&] {
        window.activateWindow();
        if (crop)
            crop->startCrop(QSize(1920, 1080));
        say(QStringLiteral("ready ") + globalRect(shown));
    });

    test::GalleryInput input([&](const QString &line) {
        const QString cmd = line.section(QLatin1Char(' '), 0, 0);
        const QString arg = line.section(QLatin1Char(' '), 1);
        if (cmd == QLatin1String("grab")) {
            window.grab().save(arg, "PNG");
            say(QStringLiteral("grabbed ") + arg);
        } else if (cmd == QLatin1String("where") && bar) {
            QString reply = QStringLiteral("at none");
            for (QWidget *w : bar->findChildren<QWidget *>())
                if (w->accessibleName() == arg && w->isVisible()) {
                    const QPoint c = w->mapToGlobal(w->rect().center());
                    reply = QStringLiteral("at %1 %2").arg(c.x()).arg(c.y());
                }
            say(reply);
        } else if (cmd == QLatin1String("slider") && bar) {
            say(QStringLiteral("slider ") + globalRect(bar->findChild<QSlider *>()));
        } else if (cmd == QLatin1String("width") && bar) {
            window.setFixedSize(arg.toInt() + 40, 80);
            bar->resize(arg.toInt(), 46);
            say(QStringLiteral("ok"));
        } else if (cmd == QLatin1String("guide") && bar) {
            bar->setGuideMode(arg == QLatin1String("1"));
            say(QStringLiteral("ok"));
        } else if (cmd == QLatin1String("texts") && bar) {
            app.processEvents();
            say(QStringLiteral("texts ") + visibleTexts(bar));
        } else if (cmd == QLatin1String("tool") && annotator) {
            annotator->setTool(arg);
            say(QStringLiteral("ok"));
        } else if (cmd == QLatin1String("json") && annotator) {
            say(QStringLiteral("json ")
                + QString::fromUtf8(QJsonDocument(recording::marksToJson(annotator->marks()))
                                        .toJson(QJsonDocument::Compact)));
        } else {
            say(QStringLiteral("unknown ") + cmd);
        }
    });
    return app.exec();
}
