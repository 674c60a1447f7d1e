// Not a test: one run of the preview's five real players at once (a 1080p
// screen with sound, three camera segments, a 444 x 960 iPhone clip), each
// loaded, seeked to a frame and played; tst_preview_players starts it in
// many fresh processes. Every clip carries its frame index in its pixels
// (eight bars, one bit each, across the middle row).
//
// Usage: preview_players_run <frame to seek to> <seconds to play> <clip>...
// Prints one line per clip: "clip <i> ready <0|1> first <index> distinct <n>
// of <frames from the sought one to the last shown>" and exits 0 when every clip loaded, showed the frame it was
// sought to (within one) and then played on to the wanted frame through distinct frames.

#include "stage/LibavPreviewPlayer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QSet>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using velmarinth::stage::PreviewPlayer;

namespace {

int frameIndex(const QVideoFrame &frame)
{
    const QImage image = frame.toImage();
    if (image.isNull())
        return -1;
    const int y = image.height() / 2;
    int index = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const int x = int((bit + 0.5) * image.width() / 8);
        if (qGray(image.pixel(x, y)) > 128)
            index |= 1 << bit;
    }
    return index;
}

struct Clip {
    std::unique_ptr<PreviewPlayer> player;
    QList<int> seen;      // indices of frames, in arrival order
    bool playing = false; // frames after play() count as played
    int firstAfterSeek = -1;
    QSet<int> played;
};

// Runs the event loop until `done` or `ms` pass (a cap for a broken run,
// not a measurement).
template <typename F>
bool waitUntil(F done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4)
        return 2;
    const int seekFrame = args.at(1).toInt();
    const double playSeconds = args.at(2).toDouble();
    const qint64 seekMs = qint64(seekFrame) * 1000 / 30 + 5; // inside the frame

    QObject root;
    std::vector<Clip> clips(size_t(args.size() - 3));
    for (size_t i = 0; i < clips.size(); ++i) {
        Clip &clip = clips[i];
        clip.player = velmarinth::stage::makePreviewPlayer(&root, i == 0);
        clip.player->setFrameHandler([&clip](const QVideoFrame &frame) {
            const int index = frameIndex(frame);
            if (index < 0)
                return;
            clip.seen.append(index);
            if (clip.firstAfterSeek < 0)
                clip.firstAfterSeek = index;
            if (clip.playing)
                clip.played.insert(index);
        });
        clip.player->setSource(args.at(int(i) + 3));
        clip.player->pause();
    }
    const bool loaded = waitUntil(
        [&] {
            for (const Clip &c : clips)
                if (c.player->mediaState() == PreviewPlayer::MediaState::Loading)
                    return false;
            return true;
        },
        30000);

    // Seek every clip to the frame and wait for the frame to show.
    for (Clip &clip : clips) {
        clip.firstAfterSeek = -1;
        clip.player->setPositionMs(seekMs);
    }
    waitUntil(
        [&] {
            for (const Clip &c : clips)
                if (c.firstAfterSeek < 0)
                    return false;
            return true;
        },
        30000);

    // Play until every clip has shown the frames of `playSeconds` (judged by
    // the indices in its pixels, not by the clock).
    const int lastWanted = seekFrame + int(playSeconds * 30);
    for (Clip &clip : clips) {
        clip.playing = true;
        clip.player->play();
    }
    const auto highest = [](const Clip &c) {
        int top = -1;
        for (int index : c.played)
            top = std::max(top, index);
        return top;
    };
    waitUntil(
        [&] {
            for (const Clip &c : clips)
                if (highest(c) < lastWanted && c.player->mediaState() != PreviewPlayer::MediaState::Failed)
                    return false;
            return true;
        },
        60000);

    bool ok = loaded;
    QTextStream out(stdout);
    for (size_t i = 0; i < clips.size(); ++i) {
        Clip &clip = clips[i];
        clip.player->pause();
        const bool ready = clip.player->mediaState() == PreviewPlayer::MediaState::Ready;
        // Played on from the sought frame to the wanted one through
        // distinct pictures. How many of them a busy machine shows in time
        // is a speed figure (printed, and measured in the editor media
        // benchmark), not a judgement: a 2-core machine running two test
        // trees drops late frames by design.
        const int top = highest(clip);
        const int range = top - seekFrame + 1;
        const bool good = ready && std::abs(clip.firstAfterSeek - seekFrame) <= 1 && top >= lastWanted
                          && clip.played.size() >= 2;
        ok = ok && good;
        out << "clip " << i << " ready " << int(ready) << " first " << clip.firstAfterSeek << " distinct "
            << clip.played.size() << " of " << range << (good ? " ok" : " BAD") << "\n";
    }
    out.flush();
    clips.clear();
    return ok ? 0 : 1;
}
