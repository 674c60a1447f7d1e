// Shows the editor timeline filled from a project file, for looking at it
// and driving it on a real X server:
//   timeline_gallery [project.json]
// (tests/edit/data/project_full.json by default). Waveform peaks,
// thumbnails, snapshot markers and clicks are generated. It plays a small
// owner: seeks move the playhead, mute badges toggle, edits and deletions
// are written back into its lists and the lanes refilled, as the viewer
// does. Every signal of the timeline is printed on standard output, one per
// line ("seekRequested(8)"); the first line is "ready x y w h" with the
// timeline's global rectangle once it is on screen. Commands on standard
// input, one per line, each answered on standard output:
//   grab <path>        saves the timeline's picture       → "grabbed <path>"
//   collapse | expand  animated unless reduced motion     → "ok <height right after>"
//   height             the widget's height now             → "height <h>"
//   playhead <sec>     moves the playhead                  → "ok"
//   select <k> <i>     selects and reveals an object       → "ok"
//   scroll <px>        scrolls the lanes                   → "ok"
//   view               the visible window                  → "view <start> <end>"
//   where              the timeline's global top left      → "where <x> <y>"
//   focus              gives the timeline keyboard focus   → "ok"

#include "tests/gui/GalleryStdio.h"
#include "gui/TimelineBar.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/SmartProject.h"
#include "tests/gui/TimelineSignalLog.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QPainter>
#include <QTimer>

#include <cmath>
#include <cstdio>

using namespace velmarinth;
using velmarinth::test::say;
using Seg = recording::TimelineSegment;

namespace {

struct Lanes {
    QList<TimelineBar::Span> zoom, blur, marks;
    QList<double> levels;
    QList<Seg> camera, iphone, text;
};

Lanes lanesOf(const recording::SmartProject &p)
{
    Lanes l;
    for (const auto &z : p.zoom.segments) {
        l.zoom.append({z.startMs / 1000.0, z.endMs / 1000.0});
        l.levels.append(z.level);
    }
    for (const auto &b : p.blurs)
        l.blur.append({b.startMs / 1000.0, b.endMs / 1000.0});
    for (const auto &a : p.annotations)
        l.marks.append({a.startMs / 1000.0, a.endMs / 1000.0});
    for (const auto &s : p.camera.spans)
        l.camera.append(Seg{s.start / 1000.0, s.end / 1000.0, s.mode});
    for (const auto &s : p.iphone.spans)
        l.iphone.append(Seg{s.start / 1000.0, s.end / 1000.0, s.mode});
    for (const auto &c : p.captions)
        l.text.append(Seg{c.tStart, c.tEnd, c.text});
    return l;
}

void refill(TimelineBar &bar, const Lanes &l)
{
    bar.setSpans(EditObjectKind::Zoom, l.zoom);
    bar.setZoomLevels(l.levels);
    bar.setSpans(EditObjectKind::Blur, l.blur);
    bar.setSpans(EditObjectKind::Annotation, l.marks);
    bar.setSegments(EditObjectKind::CameraMoment, l.camera);
    bar.setSegments(EditObjectKind::IphoneMoment, l.iphone);
    bar.setSegments(EditObjectKind::TextBanner, l.text);
}

QImage thumbnail(double t, int height)
{
    QImage img(height * 16 / 9, height, QImage::Format_RGB32);
    const int hue = int(t * 7) % 360;
    img.fill(QColor::fromHsv(hue, 120, 150));
    QPainter p(&img);
    p.setPen(Qt::white);
    p.drawText(img.rect(), Qt::AlignCenter, QString::number(int(t)));
    return img;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                  : QStringLiteral(VELMARINTH_SOURCE_DIR "/tests/edit/data/project_full.json");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return 2;
    }
    const recording::SmartProject project =
        recording::projectFromJson(QJsonDocument::fromJson(file.readAll()).object());
    Lanes lanes = lanesOf(project);

    TimelineBar bar;
    bar.setWindowTitle(QStringLiteral("Timeline gallery"));
    bar.resize(1036, 284);
    QPalette pal = bar.palette();
    pal.setColor(QPalette::Window, QColor(0x15, 0x16, 0x1B));
    bar.setPalette(pal);
    bar.setAutoFillBackground(true);

    const double duration = std::max(project.duration, 0.1);
    bar.setDuration(duration);
    bar.clearMedia();
    bar.setSelectedMarker(-1);
    refill(bar, lanes);
    bar.setCameraEnabled(project.camera.enabled);
    QList<TimelineBar::Span> coverage;
    for (const auto &s : project.camera.segments)
        coverage.append({s.offsetMs / 1000.0, s.endMs > 0 ? s.endMs / 1000.0 : -1.0});
    if (coverage.isEmpty())
        coverage.append({project.camera.offsetMs / 1000.0, -1.0});
    bar.setCameraSegments(coverage);
    bar.setIphoneEnabled(project.iphone.enabled);
    bar.setIphoneOffset(project.iphone.offsetMs / 1000.0);
    bool systemMuted = project.audio.system.muted;
    bool micMuted = project.audio.mic.muted;
    bar.setAudioMuted(systemMuted, micMuted);
    // A system track with speech-like bursts; no microphone track at all.
    QList<float> peaks(4000);
    for (int i = 0; i < peaks.size(); ++i)
        peaks[i] = float(0.15 + 0.35 * std::fabs(std::sin(i * 0.031)) * (0.6 + 0.4 * std::sin(i * 0.0021)));
    QList<recording::TimelineMarker> markers;
    for (double t : {3.0, 12.0, 19.5, 33.0, 47.0}) {
        recording::TimelineMarker m;
        m.timeSec = t;
        markers.append(m);
    }
    bar.setMarkers(markers);
    bar.setClickTimes({2.2, 4.8, 13.1, 27.6, 40.0});

    test::TimelineSignalLog log(&bar);
    QObject::connect(&bar, &TimelineBar::thumbnailsNeeded, &bar, [&bar, duration](double step, int h) {
        QList<QImage> frames;
        for (double t = 0; t < duration; t += step)
            frames.append(thumbnail(t, h));
        bar.setThumbnails(frames, step);
    });
    QObject::connect(&bar, &TimelineBar::audioPeaksNeeded, &bar, [&bar, &peaks] { bar.setAudioPeaks(peaks, {}); });
    QObject::connect(&bar, &TimelineBar::seekRequested, &bar, [&bar](double t) { bar.setPlayhead(t); });
    QObject::connect(&bar, &TimelineBar::scrubSeek, &bar, [&bar](double t) { bar.setPlayhead(t); });
    QObject::connect(&bar, &TimelineBar::trimChanged, &bar, [&bar](double a, double b) { bar.setTrim(a, b); });
    QObject::connect(&bar, &TimelineBar::audioMuteToggled, &bar, [&](bool sys) {
        (sys ? systemMuted : micMuted) = !(sys ? systemMuted : micMuted);
        bar.setAudioMuted(systemMuted, micMuted);
    });
    auto write = [&lanes](int kind, int index, double s, double e, bool remove) {
        auto spans = [&](QList<TimelineBar::Span> &list) {
            if (index < 0 || index >= list.size())
                return;
            if (remove)
                list.removeAt(index);
            else
                list[index] = {s, e};
        };
        auto segs = [&](QList<Seg> &list) {
            if (index < 0 || index >= list.size())
                return;
            if (remove)
                list.removeAt(index);
            else {
                list[index].startSec = s;
                list[index].endSec = e;
            }
        };
        switch (kind) {
        case 1:
            spans(lanes.zoom);
            if (remove && index < lanes.levels.size())
                lanes.levels.removeAt(index);
            break;
        case 2:
            spans(lanes.blur);
            break;
        case 6:
            spans(lanes.marks);
            break;
        case 3:
            segs(lanes.camera);
            break;
        case 5:
            segs(lanes.iphone);
            break;
        case 4:
            segs(lanes.text);
            break;
        default:
            break;
        }
    };
    QObject::connect(&bar, &TimelineBar::segmentEdited, &bar, [&](int k, int i, double s, double e) {
        write(k, i, s, e, false);
        refill(bar, lanes);
    });
    QObject::connect(&bar, &TimelineBar::segmentDeleted, &bar, [&](int k, int i) {
        write(k, i, 0, 0, true);
        refill(bar, lanes);
    });
    // Print after the owner reacted: the line order is the signal order.
    QTimer flush;
    flush.setInterval(5);
    QObject::connect(&flush, &QTimer::timeout, [&log] {
        for (const QString &line : log.take())
            say(line);
    });
    flush.start();

    bar.show();
    emit bar.audioPeaksNeeded();
    bar.notifyViewChanged();
    bar.setPlayhead(0);

    QTimer::singleShot(300, &bar, [&bar] {
        const QPoint g = bar.mapToGlobal(QPoint(0, 0));
        say(QStringLiteral("ready %1 %2 %3 %4").arg(g.x()).arg(g.y()).arg(bar.width()).arg(bar.height()));
    });

    test::GalleryInput input([&](const QString &text) {
        const QStringList words = text.simplified().split(QLatin1Char(' '));
        for (const QString &line : log.take())
            say(line);
        const QString cmd = words.value(0);
        if (cmd == QLatin1String("grab")) {
            bar.grab().save(words.value(1), "PNG");
            say(QStringLiteral("grabbed ") + words.value(1));
        } else if (cmd == QLatin1String("collapse") || cmd == QLatin1String("expand")) {
            bar.setCollapsed(cmd == QLatin1String("collapse"), true);
            say(QStringLiteral("ok %1").arg(bar.height()));
        } else if (cmd == QLatin1String("height")) {
            say(QStringLiteral("height %1").arg(bar.height()));
        } else if (cmd == QLatin1String("playhead")) {
            bar.setPlayhead(words.value(1).toDouble());
            say(QStringLiteral("ok"));
        } else if (cmd == QLatin1String("select")) {
            bar.selectAndReveal(EditObjectKind(words.value(1).toInt()), words.value(2).toInt());
            say(QStringLiteral("ok"));
        } else if (cmd == QLatin1String("scroll")) {
            bar.setLaneScroll(words.value(1).toDouble());
            say(QStringLiteral("ok"));
        } else if (cmd == QLatin1String("where")) {
            const QPoint g = bar.mapToGlobal(QPoint(0, 0));
            say(QStringLiteral("where %1 %2").arg(g.x()).arg(g.y()));
        } else if (cmd == QLatin1String("view")) {
            say(QStringLiteral("view %1 %2").arg(test::num(bar.viewWindow().first), test::num(bar.viewWindow().second)));
        } else if (cmd == QLatin1String("focus")) {
            bar.activateWindow();
            bar.setFocus();
            say(QStringLiteral("ok"));
        } else if (!cmd.isEmpty()) {
            say(QStringLiteral("unknown ") + cmd);
        }
    });
    return app.exec();
}
